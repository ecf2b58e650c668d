#include "scratch/document/document.hpp"

namespace scratch::document {

// The program the page shows at start-up: home, then move between two positions for ever.
const std::string_view kSampleDocument = R"json({
  "version": 2,
  "stacks": [
    {
      "x": 158.32031,
      "y": 68.87891,
      "blocks": [
        {
          "kind": "event_whenflagclicked",
          "fields": {
            "node": 1
          }
        },
        {
          "kind": "motor_set_mode",
          "fields": {
            "mode": 6
          }
        },
        {
          "kind": "motion_start"
        },
        {
          "kind": "motion_wait_for",
          "fields": {
            "cond": 0
          }
        },
        {
          "kind": "control_wait",
          "fields": {
            "secs": 1.0
          }
        },
        {
          "kind": "motor_set_mode",
          "fields": {
            "mode": 1
          }
        },
        {
          "kind": "control_forever",
          "body": [
            {
              "kind": "motion_set_target",
              "fields": {
                "target": 24698,
                "value": 150000
              }
            },
            {
              "kind": "motion_start"
            },
            {
              "kind": "motion_wait_for",
              "fields": {
                "cond": 0
              }
            },
            {
              "kind": "motion_set_target",
              "fields": {
                "target": 24698,
                "value": 50000
              }
            },
            {
              "kind": "motion_start"
            },
            {
              "kind": "motion_wait_for",
              "fields": {
                "cond": 0
              }
            }
          ]
        }
      ]
    }
  ]
})json";

}  // namespace scratch::document
