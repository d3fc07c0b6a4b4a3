/* The exported header must stay usable from plain C hosts. */
#include "vellin/api/Vellinapis.h"

int vellin_header_builds_as_c(void);
int vellin_header_builds_as_c(void) {
    _TBULKONLY_CBW_DATA block;
    return PackageCmdGetTemperature(&block) + (int)sizeof(_TCMD_RW_REQUEST_DATA);
}
