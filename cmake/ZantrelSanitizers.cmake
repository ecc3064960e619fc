# Sanitizers apply to the whole native tree, so that libraries loaded at run time by a
# sanitized executable are instrumented the same way.
if(ZANTREL_SANITIZE)
  add_compile_options(-fsanitize=${ZANTREL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ZANTREL_SANITIZE})
endif()
