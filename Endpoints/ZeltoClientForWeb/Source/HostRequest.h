// The page's Request* types: the rows mapping each onto a client-API request
// (its record, the members read into it and the members written from it)
// and the host's own request types.
#ifndef HOST_REQUEST_H
#define HOST_REQUEST_H

#include "HostJson.h"

#include <span>
#include <string>

// Every request row, in the order of the page's type table.
std::span<const HostJsonType> HostRequestRows();

// Handles one request of the row's type: reads the page's members from
// `request`, calls the library and writes the reply's members into `answer`.
void HostRequestHandle(const HostJsonType& row, const Json::Value& request, Json::Value& answer);

// The desktop table: native desktop ids stored by RequestGetWindowsAndDesktops
// and read by InEventShare.
#define HOST_DESKTOP_TABLE_SIZE 16
std::string HostDesktopTableGet(size_t index);
void HostDesktopTableClear();

#endif
