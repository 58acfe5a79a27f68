// What a host learns of an attempt from the messages it carries, and the one
// place it learns it: the form the exchange took and the answer type the
// client named, for the log line and the reason a refusal gets. The frames
// below it carry messages without reading them; this reads only the opening
// words, as the framework hands each message to the module.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/vesk/vesk.h"

namespace vesk::host {

struct AttemptShape {
  unsigned messages = 0;                 // plain-pair messages from the client
  std::optional<std::string> form;       // "current" or "direct"
  std::optional<std::int32_t> answerType;

  // One message the client sent, in order: the first tells the form (the
  // current form opens with a marker word; anything else is the direct form's
  // answer header, whose first word is the answer type); in the current form
  // the third is the answer header.
  void Take(const Message& message);
};

// A far end that shows each message it delivers to the shape before the
// framework hands it to the module; everything else goes to `inner` as it is.
class ShapedEnd : public RemoteEnd {
 public:
  ShapedEnd(std::shared_ptr<RemoteEnd> inner, AttemptShape* shape) : inner_(std::move(inner)), shape_(shape) {}
  std::int32_t Send(Via via, std::span<const std::uint8_t> bytes) override { return inner_->Send(via, bytes); }
  std::int32_t Receive(Message* out) override {
    const std::int32_t status = inner_->Receive(out);
    if (status == 0) shape_->Take(*out);
    return status;
  }

 private:
  std::shared_ptr<RemoteEnd> inner_;
  AttemptShape* shape_;
};

}  // namespace vesk::host
