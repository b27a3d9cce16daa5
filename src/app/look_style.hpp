#pragma once

#include <imgui.h>

#include "app/desktop_look.hpp"

namespace installer {

// ImGui's style for the desktop's look: ImGui's dark or light colours, adjusted so that every
// text meets WCAG AA (4.5:1) on what it is drawn on, or black and white for high contrast, with
// outlined frames. Sizes follow the content scale. The window's own background is left
// transparent: it is the frame's clear colour, look_background.
ImGuiStyle look_style(const DesktopLook& look, float scale);

// The colour behind everything.
ImVec4 look_background(const DesktopLook& look);

}  // namespace installer
