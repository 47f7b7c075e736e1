// The whole logging facility: the Logger interface, its four sinks and the factory.
#pragma once

#include "logging/consts.hpp"
#include "logging/fatal.hpp"
#include "logging/file_logger.hpp"
#include "logging/get_logger.hpp"
#include "logging/logger.hpp"
#include "logging/std_logger.hpp"
#include "logging/syslog_logger.hpp"
#include "logging/systemd_logger.hpp"
