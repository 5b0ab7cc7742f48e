#pragma once
// Where byte reports of connections go: the intake's updateFlowReport in the filter host.

#include "intake/socket_flow.h"

namespace brenvik::extension {

class FlowReportSink {
public:
    virtual ~FlowReportSink() = default;
    virtual void updateFlowReport(const cg::FlowReport& report) = 0;
};

}  // namespace brenvik::extension
