#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace vantorel {

// The party whose running turn a note interrupted.
enum class NoteParty { worker, supervisor };

// How a delivered note reached the conversation: taken between turns for the next prompt
// (`Queued`), taken while a party's turn ran (`Interrupted`), or taken together with the
// supervisor's completion decision, whose reason it carries (`JudgedWith`).
struct NoteDisposition {
  struct Queued {
    bool operator==(const Queued&) const = default;
  };
  struct Interrupted {
    NoteParty party = NoteParty::worker;
    bool operator==(const Interrupted&) const = default;
  };
  struct JudgedWith {
    std::string completion_reason;
    bool operator==(const JudgedWith&) const = default;
  };

  std::variant<Queued, Interrupted, JudgedWith> value;

  bool operator==(const NoteDisposition&) const = default;
};

// The one answer every note receives: delivered, and how; or not delivered, and why.
struct NoteReply {
  struct Delivered {
    NoteDisposition disposition;
    bool operator==(const Delivered&) const = default;
  };
  struct NotDelivered {
    std::string reason;
    bool operator==(const NotDelivered&) const = default;
  };

  std::variant<Delivered, NotDelivered> value;

  static NoteReply delivered(NoteDisposition disposition) {
    return NoteReply{Delivered{std::move(disposition)}};
  }
  static NoteReply not_delivered(std::string reason) {
    return NoteReply{NotDelivered{std::move(reason)}};
  }

  bool operator==(const NoteReply&) const = default;
};

inline constexpr std::string_view kLetGoUnansweredText =
    "the receiver took the message and let it go without answering";

// The callback that answers one note. It answers at most once: a second `send` does nothing,
// and dropping it before it answered sends `NotDelivered` with `kLetGoUnansweredText`, so no
// note is ever left without an answer. Move-only; whoever holds it owns the answer.
class NoteReplySink {
 public:
  NoteReplySink() = default;
  explicit NoteReplySink(std::move_only_function<void(NoteReply)> callback)
      : callback_(std::move(callback)) {}
  NoteReplySink(NoteReplySink&& other) noexcept : callback_(std::move(other.callback_)) {
    other.callback_ = nullptr;
  }
  NoteReplySink& operator=(NoteReplySink&& other) noexcept {
    if (this != &other) {
      send(NoteReply::not_delivered(std::string(kLetGoUnansweredText)));
      callback_ = std::move(other.callback_);
      other.callback_ = nullptr;
    }
    return *this;
  }
  NoteReplySink(const NoteReplySink&) = delete;
  NoteReplySink& operator=(const NoteReplySink&) = delete;
  ~NoteReplySink() { send(NoteReply::not_delivered(std::string(kLetGoUnansweredText))); }

  void send(NoteReply reply) {
    if (!callback_) return;
    auto callback = std::move(callback_);
    callback_ = nullptr;
    callback(std::move(reply));
  }

 private:
  std::move_only_function<void(NoteReply)> callback_;
};

}  // namespace vantorel
