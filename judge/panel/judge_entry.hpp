// One judge of a panel as the running panel holds it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "judge/provider_base/provider.hpp"

namespace vantorel {

// A panel judge: its label (unique in the panel), its kind word as configured ("bridlewick",
// "command", "split" or "llmlint"), its provider behind a lock of its own (panel threads work
// on judges at once, one thread a judge), and what the panel may ask of it.
struct JudgeEntry {
  std::string label;
  std::string kind;
  std::unique_ptr<std::mutex> lock = std::make_unique<std::mutex>();
  std::unique_ptr<Provider> provider;
  bool can_score_number = true;
  bool can_assess = true;
  bool can_play_user = true;
};

// The history name a judge of a panel of `panel_size` judges uses: absent stays absent, a panel
// of fewer than two keeps the name, otherwise the name, a hyphen and the judge's label.
std::optional<std::string> panel_history_name(std::size_t panel_size, const std::string& label,
                                              const std::optional<std::string>& name);

}  // namespace vantorel
