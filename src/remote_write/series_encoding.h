#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "remote_write/lambda_metric.h"

namespace zx::remote_write {

// Appends to `out` the encoded WriteRequest of the records' series (and, with
// `withMetadata`, of their metadata records), byte for byte what the
// generated code writes for the messages that convertToTimeSeries builds from
// the same records: the series in order, then the metadata (a bare record per
// series without a family, one per family otherwise). Writes the wire format
// straight from the records' texts, with no message objects in between: an
// export costs a fraction of building and freeing them. `extra` are the
// user's labels (see LambdaMetric::getMetricLabelSet).
//
// Encoded WriteRequests concatenate: the bytes of two are the WriteRequest of
// all their series and metadata, so `out` may already hold one.
void AppendWriteRequest(std::string& out, const std::vector<std::reference_wrapper<const LambdaMetric>>& metrics,
                        const std::vector<config::NameValue>& extra, bool withMetadata);

}  // namespace zx::remote_write
