#pragma once

#include <string>

#include "internal/pkg/error/error.h"
#include "internal/pkg/model/model.h"
#include "internal/service/args.h"

namespace qor::service {

// qor-pkg update [-p <version> <platform>]: replaces the catalogue cache with the server's. The
// handler runs as root with the operation lock held.
int handleUpdate(const Args& args);
[[nodiscard]] Status doUpdate();
[[nodiscard]] Status doUpdateByParam(const std::string& version, const std::string& platform);

struct UpdateAnswer {
    std::string address;  // of the catalogue archive
    std::string source;   // the center asked
    bool partial = false;
};
[[nodiscard]] Result<UpdateAnswer> sendUpdateCacheRequest(const model::UpdateCacheRequest& request);

}  // namespace qor::service
