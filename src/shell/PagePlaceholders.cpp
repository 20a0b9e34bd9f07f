// Stand-ins for pages whose own implementation is not part of the build yet: each keeps the page
// contract (refresh and layout) and shows nothing. They drop out one by one as the real pages
// arrive.
#include "shell/Pages.h"

namespace {
class CEmptyPage : public CPageBase {
  public:
    using CPageBase::CPageBase;
    void Refresh() override {}
    void Layout(const QRect&) override {}
};
} // namespace

#if !__has_include("parameters/DlgGridPage.h")
CPageBase* CreateGridPage(ParameterGroup, QWidget* parent) {
    return new CEmptyPage(parent);
}
#endif

#if !__has_include("monitor/DlgMonitorPage.h")
CPageBase* CreateMonitorPage(QWidget* parent) {
    return new CEmptyPage(parent);
}
#endif

#if !__has_include("modepages/DlgModePage.h")
CPageBase* CreateModePage(ModePageKind, QWidget* parent) {
    return new CEmptyPage(parent);
}
#endif

#if !__has_include("monitor/DriveControl.h")
void SwitchControlMode(ControlMode, QWidget*, CPageBase*) {}
#endif
