/* A C program against the public header and the shared library: the header compiles as C
   and the exports link under their plain names. */
#include <stdio.h>

#include "vkzantrel.h"

int main(void) {
    int count = 0;
    float temperature = 0.0f;
    if (ZantrelSetLogSeverity(ZANTREL_LOG_VERBOSE + 1) != ZANTREL_ERROR) return 1;
    if (ZantrelSetLogSeverity(ZANTREL_LOG_NONE) != ZANTREL_SUCCESS) return 1;
    if (vksys_GetSmoothCount(&count) != ZANTREL_ERROR || count != 0) return 1;
    if (ZantrelGetSavedCalibrationTemperature(&temperature) != ZANTREL_NOT_INITIALIZED) return 1;
    if (temperature != ZANTREL_UNKNOWN_TEMPERATURE) return 1;
    if (ZantrelShutdown() != ZANTREL_NOT_INITIALIZED) return 1;
    puts("ok");
    return 0;
}
