// The seven pages of the view, created in tab order by these factories.
#pragma once

#include "parameters/Catalogue.h"
#include "uibase/PageBase.h"

// "参数P3", "参数P4", "参数PA": CDlgPage1, CDlgPage2, CDlgPage3.
CPageBase* CreateGridPage(ParameterGroup group, QWidget* parent);
// "监控列表": CDlgPage4.
CPageBase* CreateMonitorPage(QWidget* parent);

// The mode pages, in tab order: "位置模式" (CDlgPage5), "转矩模式" (CDlgPage6), "速度模式" (CDlgPage7).
enum class ModePageKind { Position = 0, Torque = 1, Speed = 2 };
CPageBase* CreateModePage(ModePageKind kind, QWidget* parent);

// Control modes as PA-4 holds them.
enum class ControlMode { Position = 0, Speed = 1, Torque = 2 };
// The one-step mode switch of the menu "一键模式" (view commands 32792, 32793, 32794). Answered No,
// PA-4 and the mode's second parameter get back the drive's own values (the store's when the
// drive has not reported them), in the store and in the drive.
void SwitchControlMode(ControlMode mode, QWidget* parent, CPageBase* monitorPage);
