// A judge member's notes spool: the bus spool bound for notes, whose host reads each offered
// note, screens its criterion and hands it to the member's courier, answering the offer once the
// note's fate is known; and the spools of members that ended, which go on answering offers.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/json/json_fwd.hpp"
#include "bus/spool/spool.hpp"
#include "bus/spool/spool_error.hpp"
#include "judge/note/note.hpp"
#include "judge/note/note_inbox.hpp"
#include "judge/note/note_reply.hpp"

namespace tessaloom {

class NoteCourier;

// The kind a notes spool takes: "agent.note@1".
quillmere::DocumentKind note_document_kind();

// The member's notes spool bound for "agent.note@1" with its receiver running; dropping it stops
// the receiver and waits for it (the spool is left as it is). Move-only.
class NotesSpool {
 public:
  explicit NotesSpool(quillmere::Spool spool) : spool_(std::move(spool)) {}
  NotesSpool(NotesSpool&&) noexcept = default;
  NotesSpool& operator=(NotesSpool&&) noexcept = default;
  NotesSpool(const NotesSpool&) = delete;
  NotesSpool& operator=(const NotesSpool&) = delete;

  const std::filesystem::path& dir() const { return spool_.dir(); }

 private:
  quillmere::Spool spool_;
};

// Binds <member_dir>/notes: the receiver hands each note it reads to `courier`, whose answer
// answers the offer. The spool closes when the courier's conversation inbox does
// (close_notes_spool); the receiver goes on answering every later offer closed, in the same
// sentence, until the spool is dropped.
std::expected<NotesSpool, quillmere::SpoolError> bind_notes_spool(
    const std::filesystem::path& member_dir, std::shared_ptr<NoteCourier> courier);

// Ties the spool's closing to the inbox's: when the inbox closes (at once when it already has),
// `closed.json` takes the close as a sentence, with its cause as `detail`, and every offer still
// waiting is answered closed with that sentence.
void close_notes_spool(vantorel::NoteInbox& inbox, const std::filesystem::path& spool_dir);

// The notes spools of members that have ended, each still answering every offer closed while the
// run goes on. A member launched again takes its spool back first (its receiver stopped and
// waited for), so that it can bind it anew; `stop_all`, once the run has settled, and the
// destructor stop the rest and wait for them, so that no receiver outlives its run. Thread-safe.
class EndedNotesSpools {
 public:
  EndedNotesSpools() = default;
  EndedNotesSpools(const EndedNotesSpools&) = delete;
  EndedNotesSpools& operator=(const EndedNotesSpools&) = delete;

  void keep(NotesSpool spool);
  // Stops the spool kept for `spool_dir`, if any.
  void take_back(const std::filesystem::path& spool_dir);
  void stop_all();

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, NotesSpool> spools_;
};

// Reads an offer's message as a note: a `NoteWire` object {addressee, text, criterion} or the
// array [addressee, text, criterion?]; the criterion is screened and the text trimmed. The error
// is the reader's message (without the "the message is not a ..." frame the receiver adds).
std::expected<vantorel::Note, std::string> read_note_wire(const base::Json& message);

// A note's disposition as its offer's answer carries it: "queued",
// {"interrupted":{"party":"worker"}} or {"judged_with":{"completion_reason":"..."}}.
base::Json note_disposition_json(const vantorel::NoteDisposition& disposition);

}  // namespace tessaloom
