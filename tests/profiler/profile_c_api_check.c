/* The profiler's C entry points used from C: the header must compile as C,
 * and a calculated subtree built with malloc must be accepted as C code
 * builds it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "profiler/profile_c_api.h"

void cApiProfileScope(const char* label, unsigned int modelId);
void cApiAppendPair(const char* name, unsigned int modelId);

void cApiProfileScope(const char* label, unsigned int modelId) {
  profileFrom(label, modelId);
  profileUntil(label, modelId);
}

static CalculatedProfileNode* makeNode(const char* name, uint32_t duration) {
  CalculatedProfileNode* node = (CalculatedProfileNode*)malloc(sizeof(*node));
  size_t length = strlen(name);
  node->name = (char*)malloc(length + 1);
  memcpy(node->name, name, length + 1);
  node->duration = duration;
  node->children = NULL;
  return node;
}

/* Appends "<name>" (12 us) with one child "<name>.child" (4 us). */
void cApiAppendPair(const char* name, unsigned int modelId) {
  char childName[128];
  CalculatedProfileNode* parent = makeNode(name, 12);
  snprintf(childName, sizeof(childName), "%s.child", name);
  parent->children = (CalculatedProfileNode**)malloc(2 * sizeof(CalculatedProfileNode*));
  parent->children[0] = makeNode(childName, 4);
  parent->children[1] = NULL;
  profileAppend(parent, modelId);
}

/* A stage of request `requestId` on its flow, then a counter sample: the
 * request and counter entry points as C code calls them. */
void cApiRequestStage(const char* label, unsigned int modelId, uint64_t requestId,
                      uint64_t start, uint64_t end);
void cApiRequestStage(const char* label, unsigned int modelId, uint64_t requestId,
                      uint64_t start, uint64_t end) {
  ProfileRequest request;
  request.requestId = requestId;
  request.subTaskId = 2;
  request.flow = PROFILE_FLOW_STEP;
  profileRequestSpan(label, modelId, start, end, &request);
  profileCounter("fromC.depth", modelId, end, 1);
}
