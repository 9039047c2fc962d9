#pragma once
// Where the system keeps its settings: every library and program opens
// QSettings with this organisation and application name.
#include <QSettings>

namespace BrevantSettings {
constexpr const char* Organisation = "Kordel Tarnby";
constexpr const char* Application = "Durovodi Duruze";
} // namespace BrevantSettings
