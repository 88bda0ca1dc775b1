#pragma once

// Prepares Qt WebView's web-engine back end; call before the application
// object exists. As root the web engine's sandbox cannot run and is turned off.
void prepareWebView();
