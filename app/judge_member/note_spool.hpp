// A judge member's notes spool: the bus spool bound for notes, whose host reads each offered
// note, screens its criterion and queues it for the member, answering the offer once the note's
// fate is known.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "base/json/json_fwd.hpp"
#include "bus/spool/spool.hpp"
#include "bus/spool/spool_error.hpp"
#include "judge/note/note.hpp"
#include "judge/note/note_inbox.hpp"
#include "judge/note/note_reply.hpp"

namespace tessaloom {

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

// Binds <member_dir>/notes for the member's note queue: closing the queue closes the spool
// (close_notes_spool), then rings the receiver, which ends at once and lets go of the spool's
// lock, never before `closed.json` is written or its write failed; the receiver hands accepted
// notes to the queue.
std::expected<NotesSpool, quillmere::SpoolError> bind_notes_spool(
    const std::filesystem::path& member_dir, vantorel::NoteInbox member_queue);

// Ties the spool's closing to the queue's: when the queue closes (at once when it already has),
// `closed.json` takes its reason and every offer still waiting is answered closed with it; then
// `then` runs, if given, whether or not that could all be written.
void close_notes_spool(vantorel::NoteInbox& member_queue, const std::filesystem::path& spool_dir,
                       std::move_only_function<void()> then = {});

// Reads an offer's message as a note: a `NoteWire` object {addressee, text, criterion} or the
// array [addressee, text, criterion?]; the criterion is screened and the text trimmed. The error
// is the reader's message (without the "the message is not a ..." frame the receiver adds).
std::expected<vantorel::Note, std::string> read_note_wire(const base::Json& message);

// A note's disposition as its offer's answer carries it: "queued",
// {"interrupted":{"party":"worker"}} or {"judged_with":{"completion_reason":"..."}}.
base::Json note_disposition_json(const vantorel::NoteDisposition& disposition);

}  // namespace tessaloom
