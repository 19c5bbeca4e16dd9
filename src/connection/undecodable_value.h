// A value frame that a connection took off its queue whole but could not turn into
// an event record: a vector block shorter than its header, holding less data than
// it claims or of an unknown element type, or data beyond the record. The poll
// then fails with the decoder's own exception, marked here; the event holds the
// frame's path and value type, so that a caller that can go on without the value
// drops it and polls on (the frame is consumed either way).
//
// Threads: any; no state.
#pragma once

namespace boost {
class exception;
}

namespace vorlix {

void markUndecodableValue(boost::exception& error);
bool isUndecodableValue(const boost::exception& error) noexcept;

}  // namespace vorlix
