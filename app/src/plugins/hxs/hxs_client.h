// The Harbinex HXS object store: the S3-compatible client in the store's own
// dialect (its V4 signature profile, listings in JSON, a Content-MD5 on
// every write, the bucket always in the host name).
#pragma once

#include "plugins/common/object_store_client_base.h"
#include "plugins/common/object_upload.h"
#include "plugins/s3/s3_client.h"

#include <functional>
#include <memory>
#include <string>

namespace vellari {

// The store's regional endpoint host for a region. It comes only from the
// caller, never from a configuration key.
using HxsRegionalHost = std::function<std::string(const std::string& region)>;
std::string defaultHxsRegionalHost(const std::string& region);

// The store's row of the S3 protocol: its signature profile (the base path
// is sent but not signed), its JSON listing, a Content-MD5 on every write,
// no path style, its own aliases, and its missing-keys text
// (error_hxs_config_keys, which also names a missing region).
S3Dialect harbinexHxsDialect(HxsRegionalHost regionalHost = defaultHxsRegionalHost);

// A client of one bucket on the configuration, read and checked here (a
// missing required key raises its ConfigStateError before any request).
std::unique_ptr<S3CompatibleClient> makeHarbinexHxsClient(const Json& config,
                                                          HxsRegionalHost regionalHost = defaultHxsRegionalHost,
                                                          ObjectUploadLimits limits = {});

// One page of a JSON listing: its Contents (each key as the JSON text gives
// it; `info` holds "key", "size", "etag", "lastModified", "storageClass" and
// "type"), and the continuation token when the page is truncated. Only
// NextContinuationToken continues a listing.
ListingPage readHxsListPage(const std::string& body);

// The upload id of an initiate reply: the text of the first
// <UploadId>...</UploadId> (letters in any case), or "".
std::string readHxsUploadId(const std::string& body);

}  // namespace vellari
