#pragma once
// The session protocol module: starts the utilities, the operating-system
// layer, the XML binding runtime and the capability description it embeds.
// Nested calls are counted; only the first initialises and the matching last
// uninitialises.
bool QelRavuInitialize();
void QelRavuUninitialize();
