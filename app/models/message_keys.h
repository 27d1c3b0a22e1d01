/*
 * Defines translation keys as compile-time constants and gathers them in the array kAll, which
 * code can loop over to check them. Being inline, each constant is one object shared by all source
 * files that include this header. A QLatin1String only points at its literal, which lives as long
 * as the program, so passing a key around copies no text.
 */
#pragma once

#include <QLatin1String>

// The keys that C++ hands to the screens, each named once: the screens look each up in the translation
// table, so a misspelt key would show raw. A new key goes here and into kAll, and the translation test
// holds every one against the table.
namespace tavrin::message_keys {

// Connection states and switches the engine reports.
inline constexpr QLatin1String kStatusCheckingConnection{"status_checking_connection"};
// A constant's name is its key in camel case behind a "k", so status_switching_reserve gives
// kStatusSwitchingReserve. Keeping to this lets either form be found from the other.
inline constexpr QLatin1String kStatusSwitchingReserve{"status_switching_reserve"};
inline constexpr QLatin1String kStatusSwitchingServer{"status_switching_server"};

// Failures of a connection or of a request.
inline constexpr QLatin1String kErrorApiSlow{"error_api_slow"};
inline constexpr QLatin1String kErrorApiUnreachable{"error_api_unreachable"};
inline constexpr QLatin1String kErrorConnectionNotEstablished{"error_connection_not_established"};
// Separate from kErrorRequestTimeout below, so the two timeouts can show different texts.
inline constexpr QLatin1String kErrorConnectionTimeout{"error_connection_timeout"};
inline constexpr QLatin1String kErrorDeviceAlreadyLinked{"error_device_already_linked"};
inline constexpr QLatin1String kErrorDisconnectFailed{"error_disconnect_failed"};
inline constexpr QLatin1String kErrorInvalidOrExpiredCode{"error_invalid_or_expired_code"};
// Easily mistaken for kRecoveryCodeError further down, which is another key. The compiler cannot
// catch a mix-up, as both have the same type.
inline constexpr QLatin1String kErrorInvalidRecoveryCode{"error_invalid_recovery_code"};
inline constexpr QLatin1String kErrorLoginFailed{"error_login_failed"};
inline constexpr QLatin1String kErrorNetworkUnavailable{"error_network_unavailable"};
inline constexpr QLatin1String kErrorNoInternet{"error_no_internet"};
inline constexpr QLatin1String kErrorProfileNotLoaded{"error_profile_not_loaded"};
inline constexpr QLatin1String kErrorRequestTimeout{"error_request_timeout"};
inline constexpr QLatin1String kErrorTlsConnection{"error_tls_connection"};
inline constexpr QLatin1String kErrorUserNotFound{"error_user_not_found"};
inline constexpr QLatin1String kErrorVpnConnectionFailed{"error_vpn_connection_failed"};
inline constexpr QLatin1String kErrorVpnNotStarted{"error_vpn_not_started"};
inline constexpr QLatin1String kErrorVpnStartFailed{"error_vpn_start_failed"};

// Notices and warnings beside a working connection.
inline constexpr QLatin1String kNoticeProtocolUnavailable{"notice_protocol_unavailable"};
inline constexpr QLatin1String kNoticeWhitelistMode{"notice_whitelist_mode"};
inline constexpr QLatin1String kWarningProfileRefreshFailed{"warning_profile_refresh_failed"};

// Sign-in, session and account outcomes.
inline constexpr QLatin1String kRecoveryCodeError{"recovery_code_error"};
inline constexpr QLatin1String kSessionDeviceRevoked{"session_device_revoked"};
inline constexpr QLatin1String kSessionExpired{"session_expired"};
inline constexpr QLatin1String kTelegramLinkTokenFailed{"telegram_link_token_failed"};

// Server titles and their texts.
inline constexpr QLatin1String kServerLocationFinland{"server_location_finland"};
// From here on the keys of this group begin with "servers_", while the one above begins with
// "server_"; the lookup needs the exact form.
inline constexpr QLatin1String kServersNodeUnreachable{"servers_node_unreachable"};
inline constexpr QLatin1String kServersPrimary{"servers_primary"};
inline constexpr QLatin1String kServersReserve{"servers_reserve"};
inline constexpr QLatin1String kServersReserveDesc{"servers_reserve_desc"};
inline constexpr QLatin1String kServersSelectFailed{"servers_select_failed"};
inline constexpr QLatin1String kServersServer1{"servers_server_1"};
inline constexpr QLatin1String kServersServer2{"servers_server_2"};
// A complete key that ends in the letter n. There is no key servers_server_3, so a key made by
// appending a number would go beyond this list after 2.
inline constexpr QLatin1String kServersServerN{"servers_server_n"};
inline constexpr QLatin1String kServersWillAdd{"servers_will_add"};

// Language labels.
inline constexpr QLatin1String kLanguageEn{"language_en"};
inline constexpr QLatin1String kLanguageFa{"language_fa"};
inline constexpr QLatin1String kLanguageRu{"language_ru"};
inline constexpr QLatin1String kLanguageZh{"language_zh"};

// The screens' own outcomes.
inline constexpr QLatin1String kApplyingSettings{"applying_settings"};
// Failure keys do not all begin with "error_": this one, kServersSelectFailed and
// kTelegramLinkTokenFailed do not, so the prefix is no test for a failure.
inline constexpr QLatin1String kConnectFailedHint{"connect_failed_hint"};

// The compiler does not tie this array to the constants above: a key left out still builds, and a
// loop over kAll passes it by unnoticed. The entries follow the order of the declarations, which
// makes a gap easier to spot. The length comes from the list itself, so there is no count to
// update.
inline constexpr QLatin1String kAll[] = {
    kStatusCheckingConnection,
    kStatusSwitchingReserve,
    kStatusSwitchingServer,
    kErrorApiSlow,
    kErrorApiUnreachable,
    kErrorConnectionNotEstablished,
    kErrorConnectionTimeout,
    kErrorDeviceAlreadyLinked,
    kErrorDisconnectFailed,
    kErrorInvalidOrExpiredCode,
    kErrorInvalidRecoveryCode,
    kErrorLoginFailed,
    kErrorNetworkUnavailable,
    kErrorNoInternet,
    kErrorProfileNotLoaded,
    kErrorRequestTimeout,
    kErrorTlsConnection,
    kErrorUserNotFound,
    kErrorVpnConnectionFailed,
    kErrorVpnNotStarted,
    kErrorVpnStartFailed,
    kNoticeProtocolUnavailable,
    kNoticeWhitelistMode,
    kWarningProfileRefreshFailed,
    kRecoveryCodeError,
    kSessionDeviceRevoked,
    kSessionExpired,
    kTelegramLinkTokenFailed,
    kServerLocationFinland,
    kServersNodeUnreachable,
    kServersPrimary,
    kServersReserve,
    kServersReserveDesc,
    kServersSelectFailed,
    kServersServer1,
    kServersServer2,
    kServersServerN,
    kServersWillAdd,
    kLanguageEn,
    kLanguageFa,
    kLanguageRu,
    kLanguageZh,
    kApplyingSettings,
    kConnectFailedHint,
};

} // namespace tavrin::message_keys
