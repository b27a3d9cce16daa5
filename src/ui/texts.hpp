#pragma once

// Every text the window shows, exactly as the user reads it. {} marks an inserted value.
namespace installer::texts {

inline constexpr const char* kTitle = "Programm-Installer";
inline constexpr const char* kLoading = "Lade Programmliste …";
inline constexpr const char* kPhaseFailedPrefix = "Fehler: ";
inline constexpr const char* kWaiting = "…";
inline constexpr const char* kUpToDate = "✓ aktuell";
inline constexpr const char* kInstalled = "✓ installiert";
inline constexpr const char* kItemFailedPrefix = "✗ ";
inline constexpr const char* kDonePrefix = "Fertig. Die Programme liegen in ";
inline constexpr const char* kOpenFolder = "Ordner öffnen";

}  // namespace installer::texts
