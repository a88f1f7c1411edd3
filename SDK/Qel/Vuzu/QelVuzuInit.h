#pragma once
// The capability-description module: starts the utilities, the
// operating-system layer and the XML binding runtime it builds on, and
// registers its log category. Nested calls are counted; only the first
// initialises and the matching last uninitialises. The session protocols
// list QelVuzuInitialize in their own init tables.
bool QelVuzuInitialize();
void QelVuzuUninitialize();
