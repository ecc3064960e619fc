// ZantrelSetLogSeverity: the only export without trace records.
#include "log.h"
#include "vkzantrel.h"

int ZantrelSetLogSeverity(int severity) {
    return zantrel::log::SetMaxSeverity(severity) ? ZANTREL_SUCCESS : ZANTREL_ERROR;
}
