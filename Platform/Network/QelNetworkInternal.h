#pragma once
// What the network layer's files share: the Linux back end's proxy pieces
// and the PAC limits in force.
#include <string>

#include "QelNetwork.h"

bool QelNetworkLinuxReadProxySettings(QelNetworkProxySettings* settings);
int32_t QelNetworkLinuxEvaluateProxyAutoConfig(const char* scriptUrl, const char* destinationUrl,
                                               const QelNetworkPacLimits* limits, char* answer,
                                               size_t size);
// Copies text into a fixed field, cut and terminated.
void QelNetworkCopyText(char* to, size_t size, const std::string& text);
