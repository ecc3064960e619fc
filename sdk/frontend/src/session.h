// ZantrelInit's sequence after its first gate.  It enters the apartment, runs every step
// and writes the export's exit record itself, since the record's severity and text depend
// on the path taken (see init.cpp).
#pragma once

namespace zantrel::ops {

int InitSession(int width, int height, const char* path, int* count);

}  // namespace zantrel::ops
