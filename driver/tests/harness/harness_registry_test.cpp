/*
 * Pins the fixed table of harness descriptors and the grammar of harness identities. The registry
 * tests check its order, its exact lookup, the id lists derived from capabilities, and rules that
 * must hold across the descriptors' permission modes. The identity tests cover the `id:variant`
 * form, which builds on the registry because the part before the colon must be a known id. Most
 * expectations are literal, so a change to a descriptor has to be repeated here.
 */
#include "driver/domain/harness/harness_registry.hpp"

#include <gtest/gtest.h>

#include <string>

#include "driver/domain/harness/harness_identity.hpp"

namespace bridlewick {
namespace {

TEST(HarnessRegistry, HoldsEightHarnessesInFixedOrder) {
  EXPECT_EQ(list_harness_ids(),
            "claude-code, codex, opencode, goose, qwen, crush, copilot, cursor");
  ASSERT_EQ(harness_registry().size(), 8u);
  EXPECT_EQ(harness_registry()[1].id, "codex");
}

TEST(HarnessRegistry, LookupIsExact) {
  // Comparing addresses shows that lookup returns the registry's own entry, not a copy.
  EXPECT_EQ(find_harness_descriptor("codex"), &harness_registry()[1]);
  // No case folding and no trimming, and a qualified identity such as `codex:fast` is not an id:
  // callers have to split off the variant first.
  for (const char* text : {"Codex", "codex ", "codex:fast", "", " codex"}) {
    EXPECT_EQ(find_harness_descriptor(text), nullptr) << text;
  }
}

// Each list keeps registry order and leaves out the harnesses without the capability. Resuming is
// the one capability here that all eight have.
TEST(HarnessRegistry, CapabilityLists) {
  EXPECT_EQ(list_resume_harness_ids(), list_harness_ids());
  EXPECT_EQ(list_fork_harness_ids(), "claude-code, opencode");
  EXPECT_EQ(list_session_harness_ids(), "claude-code, codex, opencode, goose, qwen, copilot, cursor");
  EXPECT_EQ(list_reasoning_harness_ids(), "claude-code, codex, copilot, cursor");
  EXPECT_EQ(list_control_harness_ids(), "claude-code, codex, opencode, goose, crush, copilot");
}

TEST(HarnessRegistry, RulesFileExpressions) {
  // Both the lookup and the optional are dereferenced unchecked, so these three ids must stay
  // registered with a rules file.
  const auto& codex = *find_harness_descriptor("codex")->sync_file;
  const auto& opencode = *find_harness_descriptor("opencode")->sync_file;
  const auto& crush = *find_harness_descriptor("crush")->sync_file;
  EXPECT_TRUE(rules_file_expresses_deny(codex));
  EXPECT_TRUE(rules_file_expresses_allow(codex));
  // Having a rules file does not mean it can state a verdict: opencode has one that expresses
  // neither deny nor allow.
  EXPECT_FALSE(rules_file_expresses_deny(opencode));
  EXPECT_FALSE(rules_file_expresses_allow(opencode));
  EXPECT_TRUE(rules_file_expresses_deny(crush));
  EXPECT_FALSE(find_harness_descriptor("goose")->sync_file.has_value());
  EXPECT_FALSE(find_harness_descriptor("copilot")->sync_file.has_value());
}

TEST(HarnessRegistry, TelemetryFormat) {
  // An unknown id also answers false, so false alone does not show that a harness has a format.
  EXPECT_FALSE(harness_lacks_telemetry_format("nope"));
  EXPECT_TRUE(harness_lacks_telemetry_format("goose"));
  EXPECT_FALSE(harness_lacks_telemetry_format("codex"));
  EXPECT_FALSE(harness_lacks_telemetry_format("opencode"));
}

TEST(HarnessRegistry, ModeFlags) {
  int blocking = 0;
  int restrained_without_deny = 0;
  for (const HarnessDescriptor& d : harness_registry()) {
    // A mode refused with a reason is one the harness does not run, or (refused headless only)
    // one it runs where a control dialogue answers its approvals.
    for (const ModeRefusal& refusal : d.mode_refusals) {
      // The two sides must agree: a headless-only refusal needs a supported mode behind it, and
      // any other refusal must have none.
      EXPECT_EQ(find_mode_support(d, refusal.mode) != nullptr, refusal.headless_only) << d.id;
      EXPECT_FALSE(refusal.why.empty()) << d.id;
    }
    for (const ModeSupport& m : d.modes) {
      // cursor's print mode rejects an unapproved call at once rather than wait on a prompt.
      if (m.may_block_on_approval) ++blocking;
      // Relies on the declaration order of PermissionMode: the modes up to and including Edit
      // count as restrained.
      bool restrained = m.mode <= PermissionMode::Edit;
      if (restrained && !m.deny_approvals) {
        ++restrained_without_deny;
        EXPECT_EQ(d.id, "crush");
      }
    }
  }
  EXPECT_EQ(blocking, 0);
  // With the id check in the loop, this says that exactly one restrained mode lacks deny_approvals
  // and that it belongs to crush.
  EXPECT_EQ(restrained_without_deny, 1);
  const ModeSupport* plan =
      find_mode_support(*find_harness_descriptor("codex"), PermissionMode::Plan);
  ASSERT_NE(plan, nullptr);
  ASSERT_TRUE(plan->preamble.has_value());
  // 426 characters, one of them a three-byte em dash.
  EXPECT_EQ(plan->preamble->size(), 428u);
  // A mode the harness does not run gives a null pointer, so callers must check before reading the
  // support.
  EXPECT_EQ(find_mode_support(*find_harness_descriptor("codex"), PermissionMode::Edit), nullptr);
}

TEST(HarnessIdentity, Parsing) {
  struct Case {
    std::string text;
    bool ok;
  };
  // A variant starts with a letter or digit and has at most 64 characters: 64 pass and 65 fail.
  // That is why `_x` is refused although `a1-_b` passes. An empty variant, a second colon and an
  // unknown id are refused as well.
  const Case cases[] = {
      {"codex", true},
      {"codex:", false},
      {"codex:fast", true},
      {"codex:_x", false},
      {"codex:a:b", false},
      {"Codex", false},
      {"claude-code:a1-_b", true},
      {"codex:" + std::string(64, 'a'), true},
      {"codex:" + std::string(65, 'a'), false},
      {"nope:fast", false},
  };
  for (const Case& c : cases) {
    auto parsed = parse_harness_identity(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (parsed) {
      EXPECT_EQ(*parsed, c.text);
    }
  }
}

TEST(HarnessIdentity, Texts) {
  EXPECT_EQ(make_harness_id_error(),
            "expected a harness id, optionally qualified by `:<variant>` (`claude-code, codex, "
            "opencode, goose, qwen, crush, copilot, cursor`; variant "
            "[A-Za-z0-9][A-Za-z0-9_-]{0,63})");
  EXPECT_EQ(check_variant_name("fast mode").error(),
            "invalid harness variant name `fast mode`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}");
  // Splitting cuts at the first colon and does not validate, so it yields `a:b` from a text that
  // parsing refuses.
  EXPECT_EQ(split_identity_variant("codex:a:b"), std::optional<std::string>("a:b"));
  EXPECT_EQ(split_identity_variant("codex"), std::nullopt);
  EXPECT_EQ(control_mechanism_name(ControlMechanism::AcpCancel), "acp-cancel");
  EXPECT_EQ(parse_control_mechanism("crush-http"), ControlMechanism::CrushHttp);
}

}  // namespace
}  // namespace bridlewick
