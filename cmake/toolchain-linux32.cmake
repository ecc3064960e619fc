# Native 32-bit Linux (g++-multilib), for the compatibility server and the engine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# SSE2 floating point: every processor that runs the server has it, and x87 code is twice
# as slow.  Without errno and trap semantics (nothing here reads either), rounding and
# square roots are exact inline instructions instead of libm calls.  The project adds these
# on every configure, so an existing tree gets them too.
set(ZANTREL_FLOAT_FLAGS -msse2 -mfpmath=sse -fno-math-errno -fno-trapping-math)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
