#pragma once
// The conference membership protocol module: starts the utilities, the
// operating-system layer, the XML binding runtime and the capability
// description its documents sit beside. Nested calls are counted.
bool QelVizeInitialize();
void QelVizeUninitialize();
