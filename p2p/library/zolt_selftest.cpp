// testiot: the library's self-test entry.

#include "kestrix.h"

int testiot(void)
{
    ZOLT_Search_Device_Start(0, 0);
    ZOLT_Search_Device_Result(nullptr, 0, 0);
    ZOLT_Search_Device_Stop();
    ZOLT_Initialize2(1000);
    return ZOLT_DeInitialize();
}
