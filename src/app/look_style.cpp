#include "app/look_style.hpp"

#include <cmath>

namespace installer {

namespace {

ImVec4 grey(float level, float alpha = 1.0F) {
    return {level, level, level, alpha};
}

// ImGui's dark colours, where a text on them fell short of 4.5:1 made darker.
void dark(ImGuiStyle& style) {
    ImGui::StyleColorsDark(&style);
    ImVec4* colours = style.Colors;
    colours[ImGuiCol_ButtonHovered] = {0.14F, 0.40F, 0.72F, 1.00F};  // was 3.0:1
    colours[ImGuiCol_ButtonActive] = {0.10F, 0.33F, 0.62F, 1.00F};   // was 3.6:1
    colours[ImGuiCol_HeaderHovered] = {0.26F, 0.59F, 0.98F, 0.55F};  // was 4.3:1
    colours[ImGuiCol_HeaderActive] = {0.10F, 0.33F, 0.62F, 1.00F};   // was 3.0:1
    // The percentage sits on the filled part once the bar is nearly full: it was 2.0:1.
    colours[ImGuiCol_PlotHistogram] = {0.55F, 0.38F, 0.00F, 1.00F};
}

// ImGui's light colours on white, where the error red has the most contrast it can have.
void light(ImGuiStyle& style) {
    ImGui::StyleColorsLight(&style);
    style.Colors[ImGuiCol_WindowBg] = grey(1.0F);
    // ImGui's white track of a progress bar would vanish on it.
    style.Colors[ImGuiCol_FrameBg] = grey(0.88F);
}

// Text and lines in one colour on the other; frames outlined; hovered and pressed things in
// greys that keep the text at 4.5:1 or more.
void high_contrast(ImGuiStyle& style, bool on_white) {
    ImGui::StyleColorsDark(&style);
    const ImVec4 ink = grey(on_white ? 0.0F : 1.0F);
    const ImVec4 paper = grey(on_white ? 1.0F : 0.0F);
    const auto shade = [on_white](float away) { return grey(on_white ? 1.0F - away : away); };
    ImVec4* colours = style.Colors;
    for (int i = 0; i < ImGuiCol_COUNT; ++i) {
        colours[i] = ink;
    }
    for (const ImGuiCol col :
         {ImGuiCol_WindowBg, ImGuiCol_ChildBg, ImGuiCol_PopupBg, ImGuiCol_FrameBg, ImGuiCol_TitleBg,
          ImGuiCol_TitleBgCollapsed, ImGuiCol_MenuBarBg, ImGuiCol_ScrollbarBg, ImGuiCol_Button,
          ImGuiCol_Header, ImGuiCol_TableRowBg}) {
        colours[col] = paper;
    }
    for (const ImGuiCol col : {ImGuiCol_FrameBgHovered, ImGuiCol_ButtonHovered,
                               ImGuiCol_HeaderHovered, ImGuiCol_TableRowBgAlt}) {
        colours[col] = shade(0.25F);
    }
    for (const ImGuiCol col :
         {ImGuiCol_FrameBgActive, ImGuiCol_ButtonActive, ImGuiCol_HeaderActive}) {
        colours[col] = shade(0.35F);
    }
    colours[ImGuiCol_PlotHistogram] = shade(0.45F);
    colours[ImGuiCol_PlotHistogramHovered] = shade(0.45F);
    colours[ImGuiCol_ScrollbarGrab] = shade(0.70F);
    colours[ImGuiCol_TextDisabled] = ink;
    colours[ImGuiCol_BorderShadow] = grey(0.0F, 0.0F);
    colours[ImGuiCol_ModalWindowDimBg] = grey(0.0F, 0.5F);
    colours[ImGuiCol_NavWindowingDimBg] = grey(0.0F, 0.5F);
    colours[ImGuiCol_TextSelectedBg] = shade(0.35F);
    style.FrameBorderSize = 1.0F;  // the button and the bars outlined
    style.ChildBorderSize = 1.0F;
}

// The look's colours, before the window's own changes.
ImGuiStyle coloured(const DesktopLook& look) {
    ImGuiStyle style;
    if (look.contrasting()) {
        high_contrast(style, look.light());
    } else if (look.light()) {
        light(style);
    } else {
        dark(style);
    }
    return style;
}

}  // namespace

ImVec4 look_background(const DesktopLook& look) {
    return coloured(look).Colors[ImGuiCol_WindowBg];
}

ImGuiStyle look_style(const DesktopLook& look, float scale) {
    ImGuiStyle style = coloured(look);
    style.WindowRounding = 0.0F;  // the ImGui window is the whole OS window
    style.WindowBorderSize = 0.0F;
    // The window's background is the frame's clear colour, which costs a software renderer a
    // fraction of a blended rectangle over every pixel, the largest part of a frame.
    style.Colors[ImGuiCol_WindowBg].w = 0.0F;
    style.ScaleAllSizes(scale);
    // ImGui leaves border widths as they are; an outline should grow with the content.
    style.FrameBorderSize = std::round(style.FrameBorderSize * scale);
    style.ChildBorderSize = std::round(style.ChildBorderSize * scale);
    return style;
}

}  // namespace installer
