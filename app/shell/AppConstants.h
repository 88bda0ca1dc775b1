#pragma once

// Fixed names and values of the desktop program.

namespace AppConstants {

inline constexpr char kApplicationName[] = "cindrel-client";
inline constexpr char kOrganizationName[] = "Torvane";
inline constexpr char kOrganizationDomain[] = "torvane.com";
inline constexpr char kVersion[] = "1.1.4";

inline constexpr char kSingleInstanceKey[] = "cindrel-qt-client-single-instance";
// Scheme of the sign-in callback link, compared case-sensitively.
inline constexpr char kSignInLinkPrefix[] = "brenvo://";
// What a second instance started without a sign-in link sends.
inline constexpr char kWakeupMessage[] = "wakeup";
inline constexpr char kServerSwitchedArgument[] = "--server-switched";

inline constexpr char kVendorUrl[] = "https://www.torvane.com/";
inline constexpr char kVendorCompanyName[] = "托尔万科技有限公司";
inline constexpr char kHelpDocsUrl[] = "https://help.torvane.com/cindrel/";
inline constexpr char kCustomerServiceUrl[] = "https://chat.torvane.com";

}  // namespace AppConstants

// Build settings, given by app/CMakeLists.txt: CINDREL_SOKETI_APP_KEY and
// CINDREL_CUSTOMER_SERVICE_TOKEN (used by AppConfig.cpp only).
