#pragma once
// The probe library for test programs: SSH sessions to Linux hosts and the probes run over them.
#include "test_utils/probekit/types.hpp"
#include "test_utils/probekit/SSHCmd.hpp"
#include "test_utils/probekit/ControllerSSH.hpp"
#include "test_utils/probekit/TestEC2.hpp"
#include "test_utils/probekit/PrivateTestEC2.hpp"
#include "test_utils/probekit/E2ETest.hpp"
#include "test_utils/probekit/EC2.hpp"
