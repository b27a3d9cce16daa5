#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

// What an installation of the program holds, for `cmake --install` and the Debian package alike.
namespace installer::testing {

// Relative path to its kind and permission bits: "d755", "f644", "f755".
using Tree = std::map<std::string, std::string>;

// Every file and folder below `root`, symbolic links as "l".
inline Tree tree_of(const std::filesystem::path& root) {
    Tree tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        char kind = S_ISDIR(info.st_mode) ? 'd' : S_ISREG(info.st_mode) ? 'f' : 'l';
        char bits[8];
        std::snprintf(bits, sizeof bits, "%03o", info.st_mode & 07777);
        tree[std::filesystem::relative(entry.path(), root).string()] = kind + std::string(bits);
    }
    return tree;
}

// Below the prefix (/usr for the package).
inline Tree expected_tree() {
    Tree tree = {
        {"bin", "d755"},
        {"bin/programm-installer", "f755"},
        {"share", "d755"},
        {"share/applications", "d755"},
        {"share/applications/de.bastelbox.ProgrammInstaller.desktop", "f644"},
        {"share/metainfo", "d755"},
        {"share/metainfo/de.bastelbox.ProgrammInstaller.metainfo.xml", "f644"},
        {"share/icons", "d755"},
        {"share/icons/hicolor", "d755"},
        {"share/icons/hicolor/scalable", "d755"},
        {"share/icons/hicolor/scalable/apps", "d755"},
        {"share/icons/hicolor/scalable/apps/de.bastelbox.ProgrammInstaller.svg", "f644"},
        {"share/man", "d755"},
        {"share/man/man1", "d755"},
        {"share/man/man1/programm-installer.1.gz", "f644"},
        {"share/doc", "d755"},
        {"share/doc/programm-installer", "d755"},
        {"share/doc/programm-installer/copyright", "f644"},
        {"share/doc/programm-installer/changelog.gz", "f644"},
    };
    for (const char* size : {"16", "24", "32", "48", "64", "128", "256"}) {
        const std::string folder = std::string("share/icons/hicolor/") + size + "x" + size;
        tree[folder] = "d755";
        tree[folder + "/apps"] = "d755";
        tree[folder + "/apps/de.bastelbox.ProgrammInstaller.png"] = "f644";
    }
    return tree;
}

// The keys of the [Desktop Entry] group.
inline std::map<std::string, std::string> desktop_entry(const std::filesystem::path& file) {
    std::map<std::string, std::string> keys;
    std::ifstream in(file);
    std::string line;
    bool in_group = false;
    while (std::getline(in, line)) {
        if (line.starts_with("[")) {
            in_group = line == "[Desktop Entry]";
        } else if (in_group && line.find('=') != std::string::npos) {
            keys[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        }
    }
    return keys;
}

}  // namespace installer::testing
