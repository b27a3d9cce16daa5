// A bus client that is not the desktop's portal, for the window's hostile cases:
//   fake_portal serve <case>     owns the portal's name and answers ReadAll with the case's
//                                settings (below); prints "ready" once it owns the name
//   fake_portal signal [<dest>]  sends SettingChanged (colour scheme: light) from its own
//                                connection, to everyone or to one connection
#include <systemd/sd-bus.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace {

constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";

std::string the_case;

// One namespace of ReadAll's answer, with entries appended by `fill`.
template <typename Fill>
int group(sd_bus_message* reply, const char* name, Fill fill) {
    int r = sd_bus_message_open_container(reply, 'e', "sa{sv}");
    r = r < 0 ? r : sd_bus_message_append(reply, "s", name);
    r = r < 0 ? r : sd_bus_message_open_container(reply, 'a', "{sv}");
    r = r < 0 ? r : fill();
    r = r < 0 ? r : sd_bus_message_close_container(reply);
    return r < 0 ? r : sd_bus_message_close_container(reply);
}

int settings(sd_bus_message* reply) {
    const std::string_view c = the_case;
    const auto appearance = [&](auto fill) {
        return group(reply, "org.freedesktop.appearance", fill);
    };
    const auto interface = [&](auto fill) {
        return group(reply, "org.gnome.desktop.interface", fill);
    };
    if (c == "wrong-shape") {
        return sd_bus_message_append(reply, "s", "prefer-light");
    }
    int r = sd_bus_message_open_container(reply, 'a', "{sa{sv}}");
    if (c == "light") {
        r = r < 0 ? r : appearance([&] {
            return sd_bus_message_append(reply, "{sv}", "color-scheme", "u", 2U);
        });
    } else if (c == "contrast") {
        r = r < 0 ? r : appearance([&] {
            return sd_bus_message_append(reply, "{sv}", "contrast", "u", 1U);
        });
    } else if (c == "scheme-as-text") {
        r = r < 0 ? r : appearance([&] {
            return sd_bus_message_append(reply, "{sv}", "color-scheme", "s", "prefer-light");
        });
    } else if (c == "scheme-99") {
        r = r < 0 ? r : appearance([&] {
            return sd_bus_message_append(reply, "{sv}", "color-scheme", "u", 99U);
        });
    } else if (c == "deep-variant") {
        r = r < 0 ? r : appearance([&] {
            return sd_bus_message_append(reply, "{sv}", "color-scheme", "v", "v", "v", "u", 2U);
        });
    } else if (c == "many-keys") {
        r = r < 0 ? r : appearance([&] {
            int k = 0;
            for (int i = 0; i < 200'000 && k >= 0; ++i) {
                const std::string key = "key-" + std::to_string(i);
                k = sd_bus_message_append(reply, "{sv}", key.c_str(), "u", 2U);
            }
            return k;
        });
    } else if (c == "scaling-nan" || c == "scaling-huge" || c == "scaling-negative") {
        const double factor = c == "scaling-nan"    ? std::numeric_limits<double>::quiet_NaN()
                              : c == "scaling-huge" ? 1e308
                                                    : -2.0;
        r = r < 0 ? r : interface([&] {
            const int k = sd_bus_message_append(reply, "{sv}", "font-name", "s", "DejaVu Serif 14");
            return k < 0 ? k
                         : sd_bus_message_append(reply, "{sv}", "text-scaling-factor", "d", factor);
        });
    } else if (c == "font-huge") {
        r = r < 0 ? r : interface([&] {
            return sd_bus_message_append(reply, "{sv}", "font-name", "s", "DejaVu Serif 99999");
        });
    } else if (c == "font-long") {
        const std::string name = std::string(100'000, 'A') + " 11";
        r = r < 0 ? r : interface([&] {
            return sd_bus_message_append(reply, "{sv}", "font-name", "s", name.c_str());
        });
    } else if (c == "font-path") {
        r = r < 0 ? r : interface([&] {
            return sd_bus_message_append(reply, "{sv}", "font-name", "s",
                                         "/etc/passwd:file=/etc/shadow 12");
        });
    }
    return r < 0 ? r : sd_bus_message_close_container(reply);
}

int on_read_all(sd_bus_message* call, void*, sd_bus_error*) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    r = r < 0 ? r : settings(reply);
    r = r < 0 ? r : sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    if (r < 0) {
        std::fprintf(stderr, "fake_portal: no reply: %s\n", std::strerror(-r));
    }
    return 1;
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ReadAll", "as", "a{sa{sv}}", on_read_all, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
        std::fprintf(stderr, "fake_portal: no session bus\n");
        return 1;
    }
    if (mode == "signal") {
        sd_bus_message* signal = nullptr;
        int r = sd_bus_message_new_signal(bus, &signal, kPath, kSettings, "SettingChanged");
        r = r < 0 ? r
                  : sd_bus_message_append(signal, "ssv", "org.freedesktop.appearance",
                                          "color-scheme", "u", 2U);
        if (r >= 0 && argc > 2) {
            r = sd_bus_message_set_destination(signal, argv[2]);
        }
        r = r < 0 ? r : sd_bus_send(bus, signal, nullptr);
        sd_bus_message_unref(signal);
        sd_bus_flush_close_unref(bus);
        return r < 0 ? 1 : 0;
    }
    if (mode != "serve" || argc < 3) {
        std::fprintf(stderr, "usage: fake_portal serve <case> | signal [<dest>]\n");
        return 2;
    }
    the_case = argv[2];
    if (sd_bus_add_object_vtable(bus, nullptr, kPath, kSettings, kVtable, nullptr) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0) < 0) {
        std::fprintf(stderr, "fake_portal: cannot serve\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            return 1;
        }
        if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) {
            return 1;
        }
    }
}
