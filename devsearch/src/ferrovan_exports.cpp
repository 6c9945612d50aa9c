// The five exported calls. The library functions are referenced directly, so
// the loader binds libkestrix when the plug-in loads.

#include "ferrovan.h"
#include "kestrix.h"
#include "search_plugin.h"

namespace {

const ferrovan::KestrixCalls kKestrix = {ZOLT_Initialize2, ZOLT_DeInitialize, ZOLT_Search_Device_Start,
                                         ZOLT_Search_Device_Result, ZOLT_Search_Device_Stop};

ferrovan::SearchPlugin gPlugin(kKestrix);

}  // namespace

void PELK_cms_init(void) { gPlugin.Init(); }

void PELK_cms_uninit(void) { gPlugin.Uninit(); }

int PELK_cms_Search_Device_Start(int total_ms, int interval_ms) { return gPlugin.SearchStart(total_ms, interval_ms); }

int PELK_cms_Search_Device_Stop(void) { return gPlugin.SearchStop(); }

void PELK_cms_Search_Device_Info(TSearchCallBack callback) { gPlugin.SearchInfo(callback); }
