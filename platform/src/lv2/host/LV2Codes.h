// Component codes of LV2 instruments: four printable characters each for the
// subtype and the manufacturer, derived from the plugin's URI and its
// manufacturer (maintainer or project) name alone, so that the same plugin
// gets the same identifier on every machine and in every run.
//
// Manufacturer: the first four ASCII letters and digits of the manufacturer
// name (when it has none: of the URI's host, without "www.", or for a URN
// of its second field), the first one upper-cased, padded with '_'; "LV2_"
// when there are none at all. A code never consists of lower-case letters
// only, so it never takes the platform's own 'appl'.
//
// Subtype: the first two ASCII letters and digits of the URI's last segment
// (after the last '/', '#' or ':' that is followed by something), padded
// with '_', then two characters of [0-9A-Za-z] chosen by the 32-bit FNV-1a
// hash of the whole URI.
//
// Collisions: identifiers are handed out in URI order; a plugin whose
// type/subtype/manufacturer is already taken (by a plugin earlier in that
// order, or by a component installed before the LV2 instruments) gets its
// two hash characters from the hash of "<URI>#1", "<URI>#2", ... instead,
// the first that is free.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct LV2CodeRequest {
    std::string uri;
    std::string manufacturerName;  // empty when the plugin names none
};

struct LV2ComponentCodes {
    uint32_t subtype = 0;
    uint32_t manufacturer = 0;
    bool operator==(const LV2ComponentCodes&) const = default;
};

// (subtype, manufacturer) pairs of one component type.
using LV2TakenCodes = std::set<std::pair<uint32_t, uint32_t>>;

uint32_t lv2ManufacturerCode(std::string_view manufacturerName, std::string_view uri);
// The subtype before any collision is resolved (attempt 0), or for attempt n.
uint32_t lv2SubtypeCode(std::string_view uri, unsigned attempt = 0);
// Codes for every request, in the order of the requests.
std::vector<LV2ComponentCodes> assignLV2Codes(const std::vector<LV2CodeRequest>& plugins,
                                              const LV2TakenCodes& taken = {});
