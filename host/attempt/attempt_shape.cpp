/*
 * Reads the opening word of each plain message the client sends and keeps the exchange's form and
 * answer type from it.
 */
#include "host/attempt/attempt_shape.h"

#include "method/bytes.h"

namespace vesk::host {

void AttemptShape::Take(const Message& m) {
  if (m.via != Via::kPlain) return;
  const auto word = static_cast<std::int32_t>(wistra::LoadU32Padded(m.bytes));
  if (messages == 0 && !m.bytes.empty()) {
    // A first message of four or more bytes whose word is -1 opens the current form.
    const bool current = m.bytes.size() >= 4 && word == -1;
    form = current ? "current" : "direct";
    if (!current) answerType = word;
  } else if (messages == 2 && form == std::string("current") && !m.bytes.empty()) {
    answerType = word;
  }
  ++messages;
}

}  // namespace vesk::host
