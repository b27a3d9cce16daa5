#include "app/window_shell.hpp"

// The one place that talks to GLFW and the ImGui backends.
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/a11y/accessibility.hpp"
#include "app/desktop_settings.hpp"
#include "app/glyph_atlas.hpp"
#include "app/look_style.hpp"
#include "app/text_renderer.hpp"
#include "app/window_icon.hpp"
#include "ui/frame_recorder.hpp"
#include "ui/imgui_area.hpp"

// Last: Xlib's macros (Status, None, Bool) would clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// From GLFW's native access; its header would also want the XRandR headers, for nothing here.
extern "C" Display* glfwGetX11Display(void);

namespace installer {

namespace {

using Clock = std::chrono::steady_clock;

// ImGui sees a click only over two frames (press, then release); draw a few after any input.
constexpr int kFramesAfterInput = 3;

// Frames that nothing but the worker's changes or an animation (progress, the spinner) ask for
// come at most this often: smooth to the eye, and half the cost of one per refresh of a 60 Hz
// screen. Input and window events still get their frame at the next refresh. Every change still
// reaches the screen within one such interval after the frame that follows it.
constexpr auto kAnimationInterval = std::chrono::microseconds(1'000'000 / 30);
// How long after its start the window waits for the desktop's look before its first frame. A
// running portal answers within a few milliseconds, mostly while the window is being opened.
constexpr auto kLookWait = std::chrono::milliseconds(60);

// Tab with these held belongs to ImGui (Ctrl+Tab switches its windows).
constexpr int kCommandMods = GLFW_MOD_CONTROL | GLFW_MOD_ALT | GLFW_MOD_SUPER;

// GLFW reports errors through a callback, on the thread that caused them.
thread_local std::string last_glfw_error;

void remember_glfw_error(int code, const char* description) {
    last_glfw_error = description != nullptr ? description : "GLFW error " + std::to_string(code);
}

Failure window_failure(std::string_view what) {
    std::string text(what);
    if (!last_glfw_error.empty()) {
        text += ": " + last_glfw_error;
    }
    return Failure{std::move(text)};
}

// Xlib calls this when the connection to the X server breaks, and ends the process with its own
// message if it returns. The display is gone, so nothing may touch it again: no GLFW clean-up, no
// destructor. The window thread and a worker's repaint request may both get here; one leaves
// through the installer's exit path, the other waits for the end.
int on_x_connection_lost(Display*) {
    static std::atomic_flag leaving;
    if (!leaving.test_and_set()) {
        end_process(Failure{"lost the connection to the X display"});
    }
    for (;;) {
        ::pause();
    }
}

static_assert(KeyEvent::kRelease == GLFW_RELEASE && KeyEvent::kPress == GLFW_PRESS &&
              KeyEvent::kRepeat == GLFW_REPEAT);

// What the GLFW callbacks reach through the window's user pointer.
struct Shell {
    GLFWwindow* window = nullptr;
    GlyphAtlas atlas;   // ImGui's own fonts: the built-in one, for when `text` cannot draw
    TextRenderer text;  // every text of the view, laid out as the desktop lays it out
    bool text_ready = false;
    ListCharacters list;  // the characters of the list, taken once when it comes
    ListKeys list_keys;   // keys for the list while it has the focus
    float scale = 1.0F;
    bool rescale = false;
    DesktopSettings* desktop = nullptr;  // null without a session bus
    DesktopAppearance appearance;        // the desktop's look that the window wears
    float text_size = 1.0F;              // the desktop's text size over the built-in one
    ImVec4 background;                   // the clear colour of each frame
    int frames_wanted = 1;               // frames still owed to input or window events
    int input_frames = 0;                // of those, frames owed to input, drawn without pacing
    // A frame whose draw data is the same as that of the frame on screen is not drawn again,
    // unless the window's pixels are gone (exposed, resized) or the font texture changed.
    bool present = true;
    std::size_t shown = 0;  // fingerprint of the draw data on screen
    // ImGui 1.86 reads the keyboard once per frame and keeps no queue of its own: a tap shorter
    // than a frame, or two taps within one, would be lost. Key events wait here and are handed
    // over so that each frame sees at most one new press, and sees it down. With a screen reader
    // listening, each also waits here until the reader has let it through.
    KeyQueue keys;
    // Tab (forward) or Shift+Tab, for the next frame's focus order.
    std::optional<bool> focus_move;
    Accessibility* accessibility = nullptr;  // null without an accessibility bus
};

Shell& shell_of(GLFWwindow* window) {
    return *static_cast<Shell*>(glfwGetWindowUserPointer(window));
}

void want_frames(GLFWwindow* window, int frames = kFramesAfterInput) {
    Shell& shell = shell_of(window);
    shell.frames_wanted = std::max(shell.frames_wanted, frames);
    shell.input_frames = std::max(shell.input_frames, frames);
}

// The key as X describes it to screen readers: keysym, keycode, modifier mask and text.
KeyStroke stroke_of(const KeyEvent& event) {
    unsigned int state = 0;
    for (const auto& [mod, mask] :
         {std::pair{GLFW_MOD_SHIFT, ShiftMask}, std::pair{GLFW_MOD_CAPS_LOCK, LockMask},
          std::pair{GLFW_MOD_CONTROL, ControlMask}, std::pair{GLFW_MOD_ALT, Mod1Mask},
          std::pair{GLFW_MOD_NUM_LOCK, Mod2Mask}, std::pair{GLFW_MOD_SUPER, Mod4Mask}}) {
        if ((event.mods & mod) != 0) {
            state |= static_cast<unsigned int>(mask);
        }
    }
    XKeyEvent x{};
    x.type = KeyPress;
    x.display = glfwGetX11Display();
    x.keycode = static_cast<unsigned int>(event.scancode);  // GLFW's scancode is X's keycode
    x.state = state;
    char buffer[16] = {};
    KeySym keysym = NoSymbol;
    const int length = XLookupString(&x, buffer, sizeof buffer, &keysym, nullptr);
    KeyStroke stroke;
    stroke.released = event.action == GLFW_RELEASE;
    stroke.keysym = static_cast<std::int32_t>(keysym);
    stroke.hw_code = static_cast<std::int16_t>(event.scancode);
    stroke.modifiers = static_cast<std::int16_t>(state & 0xFFFFU);
    const std::string typed =
        key_text(static_cast<std::uint32_t>(keysym),
                 std::string_view(buffer, static_cast<std::size_t>(std::max(length, 0))));
    const char* name = keysym != NoSymbol ? XKeysymToString(keysym) : nullptr;
    stroke.text = event_string(typed, name != nullptr ? name : "", (state & ControlMask) != 0);
    stroke.is_text = is_printable(stroke.text);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch());
    stroke.timestamp = static_cast<std::int32_t>(static_cast<std::uint32_t>(ms.count()));
    return stroke;
}

void on_key(GLFWwindow* window, int key, int scancode, int action, int mods) {
    Shell& shell = shell_of(window);
    const KeyEvent event{key, scancode, action, mods};
    Accessibility* reader = shell.accessibility;
    const bool ask = reader != nullptr && reader->wants_keys();
    if (const auto serial = shell.keys.push(event, ask, Clock::now())) {
        reader->ask_about_key({*serial, stroke_of(event)});
    }
    want_frames(window);
}

// The keys that move the focus inside the list, without modifiers.
std::optional<ListKey> list_key(const KeyEvent& event) {
    if ((event.mods & (kCommandMods | GLFW_MOD_SHIFT)) != 0) {
        return std::nullopt;
    }
    switch (event.key) {
        case GLFW_KEY_UP:
            return ListKey::Up;
        case GLFW_KEY_DOWN:
            return ListKey::Down;
        case GLFW_KEY_PAGE_UP:
            return ListKey::PageUp;
        case GLFW_KEY_PAGE_DOWN:
            return ListKey::PageDown;
        case GLFW_KEY_HOME:
            return ListKey::Home;
        case GLFW_KEY_END:
            return ListKey::End;
        default:
            return std::nullopt;
    }
}

// Hands queued key events to ImGui up to the next press after one press, or up to the release
// of a key pressed for this frame. Tab goes to the shell's own focus order instead: ImGui 1.86
// moves the focus with Tab only between text fields. While the list has the focus, its keys go
// to the list: ImGui's own navigation would leave it for the nearest widget on screen.
void feed_keys(Shell& shell) {
    if (shell.accessibility != nullptr) {
        for (const KeyVerdict& verdict : shell.accessibility->take_key_verdicts()) {
            shell.keys.decide(verdict);
        }
    }
    std::optional<int> pressed;
    for (const KeyEvent* next = shell.keys.front(Clock::now()); next != nullptr;
         next = shell.keys.front(Clock::now())) {
        const KeyEvent event = *next;
        const bool tab = event.key == GLFW_KEY_TAB && (event.mods & kCommandMods) == 0;
        const auto in_list = shell.list_keys.list_focused ? list_key(event) : std::nullopt;
        // A held Tab or arrow moves on with each repeat.
        const bool press =
            event.action == GLFW_PRESS || ((tab || in_list) && event.action == GLFW_REPEAT);
        if (pressed && (press || event.key == *pressed)) {
            return;  // the rest waits for the next frame
        }
        shell.keys.pop();
        if (tab) {
            if (press) {
                shell.focus_move = (event.mods & GLFW_MOD_SHIFT) == 0;
            }
        } else if (in_list) {
            if (press) {
                shell.list_keys.pending.push_back(*in_list);
            }
        } else {
            ImGui_ImplGlfw_KeyCallback(shell.window, event.key, event.scancode, event.action,
                                       event.mods);
        }
        if (press) {
            pressed = event.key;
        }
    }
}

void on_char(GLFWwindow* window, unsigned int codepoint) {
    want_frames(window);
    ImGui_ImplGlfw_CharCallback(window, codepoint);
}

void on_mouse_button(GLFWwindow* window, int button, int action, int mods) {
    want_frames(window);
    ImGui_ImplGlfw_MouseButtonCallback(window, button, action, mods);
}

void on_scroll(GLFWwindow* window, double x, double y) {
    want_frames(window);
    ImGui_ImplGlfw_ScrollCallback(window, x, y);
}

void on_cursor_enter(GLFWwindow* window, int entered) {
    want_frames(window);
    ImGui_ImplGlfw_CursorEnterCallback(window, entered);
}

void on_focus(GLFWwindow* window, int focused) {
    want_frames(window);
    ImGui_ImplGlfw_WindowFocusCallback(window, focused);
}

void on_cursor_move(GLFWwindow* window, double, double) {
    want_frames(window);
}
void on_refresh(GLFWwindow* window) {
    shell_of(window).present = true;
    want_frames(window, 1);
}
void on_resize(GLFWwindow* window, int, int) {
    shell_of(window).present = true;
    want_frames(window, 1);
}

void on_content_scale(GLFWwindow* window, float, float) {
    shell_of(window).rescale = true;
    want_frames(window, 1);
}

float content_scale(GLFWwindow* window) {
    float x = 1.0F;
    float y = 1.0F;
    glfwGetWindowContentScale(window, &x, &y);
    return std::clamp(std::max(x, y), 0.5F, 4.0F);
}

// Hands the atlas's pixels to OpenGL and frees them on this side; only the texture keeps them.
// A build of many glyphs leaves tens of megabytes of freed heap behind (the rasterizer's scratch,
// the alpha and RGBA copies of the texture); they go back to the system at once.
void upload_fonts() {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
    ImGui::GetIO().Fonts->ClearTexData();
    ::malloc_trim(0);
}

// How much larger than the built-in size the desktop wants text: its font's size (as the line of
// the font that draws it), times its text scaling factor; within bounds, whatever it says.
float text_size_of(const DesktopAppearance& appearance, float line_per_em) {
    double size = appearance.look.text_scaling;
    if (appearance.font_pixels > 0.0) {
        size *= appearance.font_pixels * static_cast<double>(line_per_em / GlyphAtlas::kBodyLine);
    }
    return static_cast<float>(std::clamp(size, 0.5, 4.0));
}

// Takes the desktop's look into fonts and style. True when the fonts were built again, so that
// the caller hands the atlas to the renderer; a change of colours alone keeps them.
bool choose_look(Shell& shell, const DesktopAppearance& appearance, bool first) {
    const bool new_font = !(appearance.font == shell.appearance.font);
    if (new_font) {
        shell.text.set_font(appearance.font);
    }
    shell.appearance = appearance;
    const float size = text_size_of(appearance, shell.text.line_per_em());
    const bool rebuild = first || new_font || size != shell.text_size;
    if (rebuild) {
        shell.text_size = size;
        shell.atlas.build(shell.scale * shell.text_size);
        shell.text.clear();
    }
    ImGui::GetStyle() = look_style(appearance.look, shell.scale);
    shell.background = look_background(appearance.look);
    return rebuild;
}

// Follows the monitor's content scale (HiDPI) when the window moves to another monitor.
void rescale_if_needed(Shell& shell) {
    if (!shell.rescale) {
        return;
    }
    shell.rescale = false;
    const float scale = content_scale(shell.window);
    if (scale == shell.scale) {
        return;
    }
    shell.scale = scale;
    shell.atlas.build(scale * shell.text_size);
    shell.text.clear();
    ImGui::GetStyle() = look_style(shell.appearance.look, scale);
    upload_fonts();
    shell.present = true;
}

Clock::duration refresh_interval() {
    int rate = 60;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
        const GLFWvidmode* mode = glfwGetVideoMode(monitor);
        if (mode != nullptr && mode->refreshRate > 0) {
            rate = mode->refreshRate;
        }
    }
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
}

// --- Accessibility hook: the frame is drawn through a recorder that the bridge reads ---
// Whether the recorder wants the next frame soon.
bool draw_for_screen_readers(Shell& shell, const FrameFunction& frame, ImGuiArea& area) {
    FrameRecorder recorder(area, shell.accessibility->take_clicks(), shell.accessibility->rows());
    frame(recorder);
    FrameRecord record = recorder.take_record();
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    glfwGetWindowPos(shell.window, &x, &y);
    glfwGetWindowSize(shell.window, &width, &height);
    record.window = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(width),
                     static_cast<float>(height)};
    record.window_active = glfwGetWindowAttrib(shell.window, GLFW_FOCUSED) == GLFW_TRUE;
    shell.accessibility->publish(std::move(record), recorder.take_waiting_clicks());
    return recorder.wants_next_frame();
}

// What the frame's draw data would put on the screen: vertices, indices and draw commands.
std::size_t fingerprint(const ImDrawData& data) {
    std::size_t hash = 0;
    const auto mix = [&hash](const void* bytes, std::size_t size) {
        const std::size_t next =
            std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(bytes), size));
        hash ^= next + 0x9E3779B97F4A7C15ULL + (hash << 6U) + (hash >> 2U);
    };
    const float display[] = {data.DisplayPos.x,  data.DisplayPos.y,       data.DisplaySize.x,
                             data.DisplaySize.y, data.FramebufferScale.x, data.FramebufferScale.y};
    mix(display, sizeof display);
    for (int i = 0; i < data.CmdListsCount; ++i) {
        const ImDrawList& list = *data.CmdLists[i];
        mix(list.VtxBuffer.Data, static_cast<std::size_t>(list.VtxBuffer.size_in_bytes()));
        mix(list.IdxBuffer.Data, static_cast<std::size_t>(list.IdxBuffer.size_in_bytes()));
        for (const ImDrawCmd& command : list.CmdBuffer) {
            const float clip[] = {command.ClipRect.x, command.ClipRect.y, command.ClipRect.z,
                                  command.ClipRect.w};
            const std::uintptr_t rest[] = {reinterpret_cast<std::uintptr_t>(command.TextureId),
                                           command.VtxOffset, command.IdxOffset, command.ElemCount};
            mix(clip, sizeof clip);
            mix(rest, sizeof rest);
        }
    }
    return hash;
}

struct Drawn {
    bool animating = false;  // something wants the next frame soon
    bool again = false;      // the frame was not shown and must be drawn again
};

// Follows a change of the desktop's look: the fonts are built again once, and the frame drawn.
void follow_desktop(Shell& shell) {
    if (shell.desktop == nullptr) {
        return;
    }
    if (auto change = shell.desktop->take_change()) {
        if (choose_look(shell, *change, false)) {
            upload_fonts();
        }
        shell.present = true;
    }
}

Drawn draw_one_frame(Shell& shell, const FrameFunction& frame) {
    follow_desktop(shell);
    rescale_if_needed(shell);
    feed_keys(shell);

    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    // ImGui 1.86 activates the focused widget with Space only; Enter should do the same.
    ImGuiIO& io = ImGui::GetIO();
    if (io.KeysDown[GLFW_KEY_ENTER] || io.KeysDown[GLFW_KEY_KP_ENTER]) {
        io.NavInputs[ImGuiNavInput_Activate] = 1.0F;
    }
    ImGui::NewFrame();

    // One undecorated ImGui window fills the OS window. It keeps its scrollbars, so that a long
    // list and the button below it stay reachable.
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    constexpr ImGuiWindowFlags kFlags =
        ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
        ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
        ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_HorizontalScrollbar;
    ImGui::Begin("##content", nullptr, kFlags);
    ImGuiArea area =
        shell.text_ready
            ? ImGuiArea(shell.atlas.heading_font(), nullptr, &shell.list_keys, &shell.text)
            : ImGuiArea(shell.atlas.heading_font(), &shell.list, &shell.list_keys);
    bool recording = false;  // a new list is still being copied for screen readers
    if (shell.accessibility != nullptr && shell.accessibility->live()) {
        recording = draw_for_screen_readers(shell, frame, area);
    } else {
        frame(area);
    }
    if (shell.focus_move) {
        area.move_focus(*shell.focus_move);
        shell.focus_move.reset();
    }
    ImGui::End();
    ImGui::Render();

    // The frame's text waited for fonts that have now been found (looked up here, as the frame has
    // let go of the shared lock), or filled the glyph texture, which started over: the frame is
    // drawn again instead of showing U+FFFD or glyphs that are gone.
    if (shell.text_ready) {
        const bool restarted = shell.text.take_restarted();
        if (shell.text.resolve() || restarted) {
            shell.present = true;
            return {area.wants_next_frame() || recording, true};
        }
    }

    // The frame would show characters that the atlas lacks, or a new list has come. Now that the
    // frame has let go of the shared lock, look them up in the installed fonts; when some are
    // found, the atlas is rebuilt, once for the whole list, and the frame drawn again instead of
    // showing U+FFFD.
    if (!shell.text_ready && (!area.missing_glyphs().empty() || !shell.list.fresh.empty())) {
        MissingGlyphs wanted;
        wanted.body = std::move(shell.list.fresh);
        shell.list.fresh = {};
        wanted.body.insert(wanted.body.end(), area.missing_glyphs().body.begin(),
                           area.missing_glyphs().body.end());
        wanted.heading = area.missing_glyphs().heading;
        if (shell.atlas.learn(wanted)) {
            upload_fonts();
            shell.present = true;
            return {area.wants_next_frame() || recording, true};
        }
    }

    // The same picture as on screen (a step of a download too small to move the bar): nothing
    // to draw. This happens after ImGui has seen the frame, so input and focus stay current.
    const std::size_t picture = fingerprint(*ImGui::GetDrawData());
    if (!shell.present && picture == shell.shown) {
        return {area.wants_next_frame() || recording, false};
    }
    shell.present = false;
    shell.shown = picture;

    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(shell.window, &width, &height);
    glViewport(0, 0, width, height);
    const ImVec4 background = shell.background;
    glClearColor(background.x, background.y, background.z, 1.0F);
    glClear(GL_COLOR_BUFFER_BIT);
    shell.text.upload();
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(shell.window);
    return {area.wants_next_frame() || recording, false};
}

// The project's own icon, so that title bars, task switchers and docks do not show a generic one.
void set_window_icon(GLFWwindow* window) {
    std::vector<IconImage> images = window_icon_images();
    std::vector<GLFWimage> sizes;
    for (IconImage& image : images) {
        sizes.push_back({image.width, image.height, image.rgba.data()});
    }
    if (!sizes.empty()) {
        glfwSetWindowIcon(window, static_cast<int>(sizes.size()), sizes.data());
    }
}

void install_callbacks(GLFWwindow* window) {
    glfwSetKeyCallback(window, on_key);
    glfwSetCharCallback(window, on_char);
    glfwSetMouseButtonCallback(window, on_mouse_button);
    glfwSetScrollCallback(window, on_scroll);
    glfwSetCursorEnterCallback(window, on_cursor_enter);
    glfwSetCursorPosCallback(window, on_cursor_move);
    glfwSetWindowFocusCallback(window, on_focus);
    glfwSetWindowRefreshCallback(window, on_refresh);
    glfwSetFramebufferSizeCallback(window, on_resize);
    glfwSetWindowContentScaleCallback(window, on_content_scale);
}

// Clean-up in reverse order of set-up, on every path out of run_window.
struct GlfwSession {
    ~GlfwSession() { glfwTerminate(); }
};
struct WindowDeleter {
    void operator()(GLFWwindow* window) const { glfwDestroyWindow(window); }
};
struct ImGuiSession {
    bool platform = false;
    bool renderer = false;
    ImGuiSession() { ImGui::CreateContext(); }
    ~ImGuiSession() {
        if (renderer) {
            ImGui_ImplOpenGL3_Shutdown();
        }
        if (platform) {
            ImGui_ImplGlfw_Shutdown();
        }
        ImGui::DestroyContext();
    }
    ImGuiSession(const ImGuiSession&) = delete;
    ImGuiSession& operator=(const ImGuiSession&) = delete;
};
// After this is gone no repaint request touches GLFW, which is about to be terminated.
struct RepaintAttachment {
    const Repaint& repaint;
    explicit RepaintAttachment(const Repaint& r) : repaint(r) {
        repaint.attach([] { glfwPostEmptyEvent(); });
    }
    ~RepaintAttachment() { repaint.detach(); }
    RepaintAttachment(const RepaintAttachment&) = delete;
    RepaintAttachment& operator=(const RepaintAttachment&) = delete;
};

}  // namespace

Result<Closed> run_window(const std::string& title, const WindowOptions& options, Creator creator) {
    // --- The desktop's look: asked for now, taken once the window is there ---
    const auto asked = std::chrono::steady_clock::now();
    CreationContext context;
    const auto desktop = DesktopSettings::start(context.repaint);

    // --- Window and GL context ---
    last_glfw_error.clear();
    glfwSetErrorCallback(remember_glfw_error);
    if (glfwInit() != GLFW_TRUE) {
        return window_failure("cannot open the window");
    }
    GlfwSession glfw;
    XSetIOErrorHandler(on_x_connection_lost);  // GLFW has opened the display
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    std::unique_ptr<GLFWwindow, WindowDeleter> window(
        glfwCreateWindow(options.width, options.height, title.c_str(), nullptr, nullptr));
    if (!window) {
        return window_failure("cannot open the window");
    }
    set_window_icon(window.get());
    glfwMakeContextCurrent(window.get());
    glfwSwapInterval(1);

    Shell shell;
    shell.window = window.get();
    shell.scale = content_scale(window.get());
    glfwSetWindowUserPointer(window.get(), &shell);

    // --- ImGui ---
    ImGuiSession imgui;
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing is kept between runs
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // The first frame waits a little for the desktop's look, not for a portal that is slow to
    // start: then the look comes as a change.
    shell.desktop = desktop.get();
    choose_look(shell, desktop ? desktop->wait_first(asked + kLookWait) : DesktopAppearance{},
                true);
    imgui.platform = ImGui_ImplGlfw_InitForOpenGL(window.get(), false);
    imgui.renderer = imgui.platform && ImGui_ImplOpenGL3_Init("#version 130") &&
                     ImGui_ImplOpenGL3_CreateDeviceObjects();
    if (!imgui.renderer) {
        return window_failure("cannot set up OpenGL drawing");
    }
    ImGui::GetIO().Fonts->ClearTexData();  // the texture has the pixels now
    shell.text_ready = shell.text.create_texture();
    install_callbacks(window.get());
    // Caps Lock and Num Lock in the modifiers: screen readers are told the whole X state.
    glfwSetInputMode(window.get(), GLFW_LOCK_KEY_MODS, GLFW_TRUE);

    // --- The application ---
    RepaintAttachment attachment(context.repaint);
    // Screen readers: nothing starts unless the desktop has an accessibility bus.
    const auto accessibility = Accessibility::start(title, context.repaint);
    shell.accessibility = accessibility.get();
    auto created = creator(context);
    if (!created) {
        return Failure{created.error()};
    }
    FrameFunction frame = std::move(created).value();

    // --- Event loop: sleep until something asks for a frame ---
    const Clock::duration interval = refresh_interval();
    const Clock::duration paced = std::max<Clock::duration>(interval, kAnimationInterval);
    Clock::time_point last_frame = Clock::now() - paced;
    Drawn drawn;
    while (glfwWindowShouldClose(window.get()) == GLFW_FALSE) {
        const bool iconified = glfwGetWindowAttrib(window.get(), GLFW_ICONIFIED) == GLFW_TRUE;
        if (shell.frames_wanted > 0 || (drawn.animating && !iconified)) {
            glfwPollEvents();
        } else if (const auto due = shell.keys.deadline()) {
            // A key waits for the screen reader. Its answer arrives as a repaint request; past
            // the deadline the key goes on without it.
            const auto wait = std::max(Clock::duration::zero(), *due - Clock::now());
            glfwWaitEventsTimeout(std::chrono::duration<double>(wait).count());
            shell.frames_wanted = std::max(shell.frames_wanted, 1);
        } else {
            glfwWaitEvents();  // a repaint request arrives as an empty event
            shell.frames_wanted = std::max(shell.frames_wanted, 1);
        }
        // At most one frame per refresh interval, however many requests came in; one per
        // animation interval unless input is waiting for it. Input that arrives meanwhile ends
        // the wait at the shorter interval.
        for (auto now = Clock::now();; now = Clock::now()) {
            const auto due = last_frame + (shell.input_frames > 0 ? interval : paced);
            if (now >= due) {
                break;
            }
            glfwWaitEventsTimeout(std::chrono::duration<double>(due - now).count());
        }
        if (glfwWindowShouldClose(window.get()) == GLFW_TRUE) {
            break;
        }
        last_frame = Clock::now();
        context.repaint.take_pending();  // requests from now on wake the loop again
        drawn = draw_one_frame(shell, frame);
        const bool keys_ready = !shell.keys.empty() && !shell.keys.deadline();
        shell.frames_wanted = std::max(shell.frames_wanted - 1, keys_ready || drawn.again ? 1 : 0);
        shell.input_frames = std::max(shell.input_frames - 1, keys_ready ? 1 : 0);
    }
    frame = nullptr;  // the application goes before the toolkit
    return Closed{};
}

void end_process(const Result<Closed>& outcome) {
    int status = 0;
    if (!outcome) {
        std::fputs(("Error: " + outcome.error() + "\n").c_str(), stderr);  // a failure is ignored
        status = 1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace installer
