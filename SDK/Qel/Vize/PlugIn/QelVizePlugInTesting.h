#pragma once
// Test hooks of the conference membership stack (served by its stand-in
// until the real stack lands): the calls the session protocol stack made on
// it, in order ("AddListener <uri>", "Start", "Stop", "ProcessMessage
// <text>", "CreateMembership <conference> <mesh or ->").
#include <string>
#include <vector>

std::vector<std::string> QelVizeSignalingStackCallsForTesting();
void QelVizeSignalingStackClearCallsForTesting();
