// URIs to integers and back (the URID map and unmap features), shared by
// every LV2 instance of the process, so that URIDs mean the same in every
// instance and in saved states. Any thread; plugins map at instantiation,
// not while they run.
#pragma once

#include <lv2/urid/urid.h>

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class LV2URIDMap {
public:
    static LV2URIDMap& shared();

    LV2_URID map(std::string_view uri);
    // Null for an id never handed out. The text lives as long as the process.
    const char* unmap(LV2_URID urid) const;

    LV2_URID_Map* mapFeature() { return &mapFeature_; }
    LV2_URID_Unmap* unmapFeature() { return &unmapFeature_; }

private:
    LV2URIDMap();

    mutable std::mutex mutex_;
    std::deque<std::string> uris_;  // index = URID - 1; a deque keeps each text in place
    std::unordered_map<std::string_view, LV2_URID> ids_;
    LV2_URID_Map mapFeature_;
    LV2_URID_Unmap unmapFeature_;
};
