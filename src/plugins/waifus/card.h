// The waifu card: the five lines that describe one waifu, and how a card-like
// reply goes out (with the waifu's photo when it has one).
#pragma once

#include <string>

#include "database/psql/rows.h"
#include "tessera/dispatch/context.h"

namespace plugins::waifus {

// "*Name* из "*Fandom*"", rarity, both bonuses and the market value, joined
// with "\n". Name and fandom are escaped for the bold entities.
std::string WaifuCard(const database::psql::Waifu& waifu);

// "*Name* из "*Fandom*" (R☆, ID: N)": the line of a waifu in the lists.
std::string WaifuListLine(const database::psql::Waifu& waifu);

// AnswerPhoto(image, text) when image is not empty, otherwise Answer(text).
void SendWithImage(const tessera::MsgContext& ctx, const std::string& image, const std::string& text);

}  // namespace plugins::waifus
