// What the tray shows: the Korean display form of the agent's English state
// and error texts, the icon's tooltip and the icon itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bv {

class Settings;
class StatusBoard;

// A state text's display form: a known whole text (the status labels, the
// empty text as "없음") by its label; anything else with its known English
// phrases replaced, left to right, and the rest (an error's detail) kept.
std::string displayText(std::string_view text);

// English phrases and their replacements, in order of precedence.
using Phrases = std::vector<std::pair<std::string_view, std::string_view>>;

// Replaces the phrases found from left to right; a replaced stretch is not
// searched again, and where several phrases start at one place the earlier
// one wins.
std::string replacePhrases(std::string_view text, const Phrases& phrases);

// "BELLVANE PC | <device label> | <connection>".
std::string trayTooltip(Settings& settings, StatusBoard& board);

// The tray icon as a Windows icon file: one 16 x 16 image, 32 bits per
// pixel, a blue disc with a white centre on a transparent ground.
std::vector<uint8_t> pcTrayIcon();

}  // namespace bv
