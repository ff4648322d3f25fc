#include "skip_taskbar.h"

#include <windows.h>

#include <shobjidl.h>

// Windows: the shell's taskbar list removes or adds the window's button.
namespace platform {

void setSkipTaskbarNative(quintptr windowId, bool, bool skip)
{
    const auto hwnd = reinterpret_cast<HWND>(windowId);
    if (!hwnd) {
        return;
    }
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ITaskbarList* taskbar = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList,
                                   reinterpret_cast<void**>(&taskbar))) &&
        taskbar) {
        if (SUCCEEDED(taskbar->HrInit())) {
            if (skip) {
                taskbar->DeleteTab(hwnd);
            } else {
                taskbar->AddTab(hwnd);
            }
        }
        taskbar->Release();
    }
    if (SUCCEEDED(init)) {
        CoUninitialize();
    }
}

} // namespace platform
