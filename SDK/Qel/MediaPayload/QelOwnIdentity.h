#pragma once
// The names by which endpoints of this system recognise each other. Peers
// keep only the header extensions and feedback messages that match their own
// list exactly (ignoring case), so every endpoint and every test peer must
// use these very texts: a build with another host or domain would silently
// lose the timing, sequence and energy elements and the bandwidth feedback.

// Host of the own RTP header-extension URIs.
#define QEL_OWN_EXTENSION_URI_HOST "www.zelto.invalid"
// Value of the "app" parameter of the own RTCP feedback messages.
#define QEL_OWN_FEEDBACK_APP_DOMAIN "zelto.invalid"
// Product identity announced at session setup.
#define QEL_OWN_PRODUCT_NAME "ZeltoTechnology"
#define QEL_OWN_PRODUCT_VERSION "2.1"
