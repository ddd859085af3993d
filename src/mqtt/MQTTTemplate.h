// The template seam as the MQTT layer sees it: items decode and encode through
// `CMQTTTemplate`, and the host owns a `CMQTTTemplateRegistry`.
#pragma once
#include "templates/Template.h"
