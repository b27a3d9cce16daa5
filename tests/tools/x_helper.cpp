// What the window tests need from X beyond xdotool:
//   x_helper close <window>            send WM_DELETE_WINDOW, as a window manager does on close
//   x_helper count <window> <r> <g> <b> print how many pixels of the window have that colour
//   x_helper span <window> <r> <g> <b>  print the first and the last line of the window with a
//                                        pixel of that colour, or "none"
//   x_helper checksum <window>           print a hash of the window's pixels, to tell whether
//                                        anything on it changed
//   x_helper dpi <dots per inch>         set Xft.dpi for programs started afterwards, as a
//                                        desktop does for a HiDPI monitor
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int close_window(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    if (XSendEvent(display, window, False, NoEventMask, &event) == 0) {
        std::fputs("XSendEvent failed\n", stderr);
        return 1;
    }
    XSync(display, False);
    return 0;
}

// One 8-bit colour channel of a TrueColor pixel.
unsigned long channel(unsigned long pixel, unsigned long mask) {
    return mask == 0 ? 0 : (pixel & mask) >> __builtin_ctzl(mask);
}

// The window's pixels, or null (with a message) when it cannot be read.
XImage* window_image(Display* display, Window window) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) == 0) {
        std::fputs("no such window\n", stderr);
        return nullptr;
    }
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        std::fputs("XGetImage failed\n", stderr);
    }
    return image;
}

int count_colour(Display* display, Window window, unsigned long red, unsigned long green,
                 unsigned long blue) {
    XImage* image = window_image(display, window);
    if (image == nullptr) {
        return 1;
    }
    long count = 0;
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            const unsigned long r = channel(pixel, image->red_mask);
            const unsigned long g = channel(pixel, image->green_mask);
            const unsigned long b = channel(pixel, image->blue_mask);
            if (r == red && g == green && b == blue) {
                ++count;
            }
        }
    }
    XDestroyImage(image);
    std::printf("%ld\n", count);
    return 0;
}

int colour_span(Display* display, Window window, unsigned long red, unsigned long green,
                unsigned long blue) {
    XImage* image = window_image(display, window);
    if (image == nullptr) {
        return 1;
    }
    int first = -1;
    int last = -1;
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            if (channel(pixel, image->red_mask) == red &&
                channel(pixel, image->green_mask) == green &&
                channel(pixel, image->blue_mask) == blue) {
                first = first < 0 ? y : first;
                last = y;
                break;
            }
        }
    }
    XDestroyImage(image);
    if (first < 0) {
        std::puts("none");
    } else {
        std::printf("%d %d\n", first, last);
    }
    return 0;
}

// FNV-1a over every pixel value, row by row.
int checksum(Display* display, Window window) {
    XImage* image = window_image(display, window);
    if (image == nullptr) {
        return 1;
    }
    unsigned long long hash = 14695981039346656037ULL;
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            hash = (hash ^ XGetPixel(image, x, y)) * 1099511628211ULL;
        }
    }
    XDestroyImage(image);
    std::printf("%llx\n", hash);
    return 0;
}

int set_dpi(Display* display, const char* dpi) {
    const std::string resources = std::string("Xft.dpi:\t") + dpi + "\n";
    XChangeProperty(display, DefaultRootWindow(display),
                    XInternAtom(display, "RESOURCE_MANAGER", False), XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(resources.data()),
                    static_cast<int>(resources.size()));
    XSync(display, False);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs(
            "usage: x_helper close|checksum <window> | count|span <window> <r> <g> <b> | dpi <n>\n",
            stderr);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fputs("cannot open display\n", stderr);
        return 1;
    }
    const Window window = std::strtoul(argv[2], nullptr, 0);
    int status = 2;
    if (std::strcmp(argv[1], "dpi") == 0) {
        status = set_dpi(display, argv[2]);
    } else if (std::strcmp(argv[1], "close") == 0) {
        status = close_window(display, window);
    } else if (std::strcmp(argv[1], "checksum") == 0) {
        status = checksum(display, window);
    } else if (std::strcmp(argv[1], "span") == 0 && argc == 6) {
        status = colour_span(display, window, std::strtoul(argv[3], nullptr, 0),
                             std::strtoul(argv[4], nullptr, 0), std::strtoul(argv[5], nullptr, 0));
    } else if (std::strcmp(argv[1], "count") == 0 && argc == 6) {
        status = count_colour(display, window, std::strtoul(argv[3], nullptr, 0),
                              std::strtoul(argv[4], nullptr, 0), std::strtoul(argv[5], nullptr, 0));
    }
    XCloseDisplay(display);
    return status;
}
