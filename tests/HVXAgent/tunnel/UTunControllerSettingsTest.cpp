/*
 * Checks how the keys of a preferences domain become tunnel settings, depending on whether the
 * install is internal. Each case supplies a domain, the settings held before and the settings
 * expected after. Results are compared through the summary line, so a case sees what that line
 * prints and a failure shows readable text. The final test pins the line itself, which the other
 * cases rely on.
 */
#include <gtest/gtest.h>

#include <string>

#include "HVXAgent/tunnel/UTunControllerSettings.h"

namespace {

using hvx::tunnel::UTunControllerSettings;

struct SettingsCase {
  const char* name;
  bool internal;
  hvx::ValueDictionary domain;
  // Matters where a read keeps earlier values instead of replacing them, as it does for the read
  // settings when the install is not internal.
  UTunControllerSettings previous;
  UTunControllerSettings expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

// Starts from default settings and lets the callable change them, so a case spells out only what
// it expects to differ.
UTunControllerSettings settingsWith(auto&& change) {
  UTunControllerSettings settings;
  change(settings);
  return settings;
}

// Created controllers start from these: what an internal install with an empty domain reads.
UTunControllerSettings internalDefaults() {
  // The limit is written out here and in the other internal cases, so these expectations do not
  // lean on the struct's own default for it.
  return settingsWith([](UTunControllerSettings& s) { s.vifMaxPendingPackets = 16; });
}

class UTunControllerSettingsCases : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(UTunControllerSettingsCases, ReadsTheDomainAsTheInstallAllows) {
  const SettingsCase& c = GetParam();
  // Both lines are made with the same install flag, so they can differ only through the settings.
  EXPECT_EQ(hvx::tunnel::utunSettingsSummaryLine(hvx::tunnel::readUTunControllerSettings(c.domain, c.previous, c.internal), c.internal),
            hvx::tunnel::utunSettingsSummaryLine(c.expected, c.internal));
}

// The packet limit falls back to 16 for 0 and for negative values, and is capped at 64: 64 stays,
// while 65 and 100 become 64. A value of another kind, such as the text "yes" or the number 0 for
// a switch, counts as absent and leaves the default. The names become parts of test names, so they
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, UTunControllerSettingsCases,
    ::testing::Values(
        SettingsCase{"empty_domain_internal", true, {}, {}, internalDefaults()},
        SettingsCase{"max_packets_zero_gives_16", true, {{"utunReadMultipleMaxPackets", 0}}, {}, internalDefaults()},
        SettingsCase{"max_packets_64_stays",
                     true,
                     {{"utunReadMultipleMaxPackets", 64}},
                     {},
                     settingsWith([](auto& s) { s.vifMaxPendingPackets = 64; })},
        SettingsCase{"max_packets_65_gives_64",
                     true,
                     {{"utunReadMultipleMaxPackets", 65}},
                     {},
                     settingsWith([](auto& s) { s.vifMaxPendingPackets = 64; })},
        SettingsCase{"max_packets_negative_gives_16", true, {{"utunReadMultipleMaxPackets", -5}}, {}, internalDefaults()},
        SettingsCase{"read_multiple_with_its_limit",
                     true,
                     {{"utunReadMultiple", true}, {"utunReadMultipleMaxPackets", 100}},
                     {},
                     settingsWith([](auto& s) {
                       // The switch and the limit are separate keys. The limit of 100 is capped in
                       // the same way as without the switch.
                       s.vifShouldReadMultiple = true;
                       s.vifMaxPendingPackets = 64;
                     })},
        SettingsCase{"disable_data_encryption_wins_over_utun_encrypt",
                     true,
                     {{"utunEncrypt", true}, {"DisableUTunDataChannelEncryption", true}},
                     {},
                     settingsWith([](auto& s) {
                       // When the disable key is present it decides alone: true turns encryption
                       // off although "utunEncrypt" is true, and false turns it on although
                       // "utunEncrypt" is false.
                       s.encryptionEnabled = false;
                       s.vifMaxPendingPackets = 16;
                     })},
        SettingsCase{"utun_encrypt_false_without_the_disable_key",
                     true,
                     {{"utunEncrypt", false}},
                     {},
                     settingsWith([](auto& s) {
                       // Without the disable key, "utunEncrypt" decides.
                       s.encryptionEnabled = false;
                       s.vifMaxPendingPackets = 16;
                     })},
        SettingsCase{"disable_key_false_enables_despite_utun_encrypt_false",
                     true,
                     {{"utunEncrypt", false}, {"DisableUTunDataChannelEncryption", false}},
                     {},
                     internalDefaults()},
        SettingsCase{"control_channel_encryption_disabled",
                     true,
                     {{"DisableUTunControlChannelEncryption", true}},
                     {},
                     settingsWith([](auto& s) {
                       // This key affects the control channel only; encryption of the data channel
                       // stays on.
                       s.controlChannelEncryptionDisabled = true;
                       s.vifMaxPendingPackets = 16;
                     })},
        SettingsCase{"fixed_destination_needs_both_keys",
                     true,
                     {{"FixedInterface", "eth0"}},
                     {},
                     internalDefaults()},
        SettingsCase{"fixed_destination_with_both_keys",
                     true,
                     {{"FixedInterface", "eth0"}, {"FixedInterfaceDestination", "fe80::1"}},
                     {},
                     settingsWith([](auto& s) {
                       // The interface and its destination count only as a pair. The interface
                       // alone leaves this false, as the case before shows.
                       s.hasFixedDestination = true;
                       s.vifMaxPendingPackets = 16;
                     })},
        SettingsCase{"not_internal_keeps_both_encryptions_on_and_the_read_settings",
                     false,
                     {{"DisableUTunDataChannelEncryption", true},
                      {"DisableUTunControlChannelEncryption", true},
                      {"utunReadMultiple", true},
                      {"utunReadMultipleMaxPackets", 100},
                      {"FixedInterface", "a"},
                      {"FixedInterfaceDestination", "b"}},
                     settingsWith([](auto& s) {
                       // The earlier state has both encryptions off and a limit of 7. After the
                       // read both are on again, despite the disable keys and despite the earlier
                       // state, while the limit is still 7 and not the 64 that the domain's 100
                       // would give. Encryption is thus forced on, but the read settings are
                       // carried over.
                       s.encryptionEnabled = false;
                       s.controlChannelEncryptionDisabled = true;
                       s.vifMaxPendingPackets = 7;
                     }),
                     settingsWith([](auto& s) { s.vifMaxPendingPackets = 7; })},
        SettingsCase{"every_install_reads_logging_and_the_channel_switch",
                     false,
                     {{"utunLogPackets", true}, {"DisableCordrelChannelForUtun", true}},
                     {},
                     settingsWith([](auto& s) {
                       // These two keys are honoured without an internal install. The second is a
                       // disable key, so its true becomes false in the setting.
                       s.logPackets = true;
                       s.vifUseChannel = false;
                     })},
        SettingsCase{"a_value_of_another_kind_reads_as_absent",
                     true,
                     {{"utunReadMultiple", "yes"}, {"utunEncrypt", 0}},
                     {},
                     internalDefaults()}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace

TEST(UTunControllerSettingsLineTest, NamesEverySettingOnOneLine) {
  // Only two settings are changed, so the other values in the expected line are the struct's
  // defaults: encryption and the channel on, logging and the fixed destination off.
  UTunControllerSettings settings;
  settings.vifShouldReadMultiple = true;
  settings.vifMaxPendingPackets = 64;
  EXPECT_EQ(hvx::tunnel::utunSettingsSummaryLine(settings, true),
            "UTun settings: internalInstall YES logPackets NO encryptionEnabled YES controlChannelEncryptionDisabled NO "
            "readMultiple YES maxPendingPackets 64 useChannel YES fixedDestination NO");
}
