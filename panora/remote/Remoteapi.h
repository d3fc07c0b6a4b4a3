// The wall's remote control: an HTTP API and an MQTT bridge in front of a
// runner of the wall service (panora-cli serve's thread, or the window's).
#pragma once

#include "panora/remote/Job.h"
#include "panora/remote/Jobqueue.h"
#include "panora/remote/Jobrunner.h"
#include "panora/remote/Remotechecks.h"
#include "panora/remote/Server.h"
#include "panora/remote/Settings.h"
#include "panora/remote/Status.h"
#include "panora/remote/Threadrunner.h"
