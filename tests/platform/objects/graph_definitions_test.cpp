// The stored form of graph templates: every shipped template reads back as
// it was written, and damaged items are refused without touching the
// definition they would have filled.
#include <gtest/gtest.h>

#include <string>

#include "host/expression_operators.h"
#include "platform/objects/graph_templates.h"

namespace {

using platform::graph_template_definition;

// Checks the text form of graph templates by encoding definitions and decoding them again. The
// form is made of lines with tab-separated fields, opened by a graph record that carries version
// 1. One test sends the shipped templates both ways and compares them field by field, one feeds
// damaged texts to the decoder, and one gives the encoder texts that contain a separator. Both
// helpers only wrap the platform calls, but encoded also marks the running test as failed when a
// definition can't be written.
bool decode(const std::string& text, graph_template_definition& d) {
  return platform::decode_graph_definition(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), d);
}

std::string encoded(const graph_template_definition& d) {
  std::string text;
  EXPECT_TRUE(platform::encode_graph_definition(d, text));
  return text;
}

TEST(graph_definitions, shipped_templates_read_back_as_written) {
  for (const graph_template_definition& d : platform::shipped_graph_templates()) {
    SCOPED_TRACE(d.name);
    graph_template_definition back;
    ASSERT_TRUE(decode(encoded(d), back));
    EXPECT_EQ(back.name, d.name);
    EXPECT_EQ(back.top_level, d.top_level);
    EXPECT_EQ(back.variables, d.variables);
    // The sizes are asserted, not just expected, because the loop below indexes both lists by the
    // same positions.
    ASSERT_EQ(back.operators.size(), d.operators.size());
    for (std::size_t i = 0; i < d.operators.size(); ++i) {
      EXPECT_EQ(back.operators[i].code, d.operators[i].code);
      EXPECT_EQ(back.operators[i].result, d.operators[i].result);
      EXPECT_EQ(back.operators[i].label, d.operators[i].label);
      EXPECT_EQ(back.operators[i].level, d.operators[i].level);
      ASSERT_EQ(back.operators[i].arguments.size(), d.operators[i].arguments.size());
      for (std::size_t a = 0; a < d.operators[i].arguments.size(); ++a) {
        EXPECT_EQ(back.operators[i].arguments[a].name, d.operators[i].arguments[a].name);
        EXPECT_EQ(back.operators[i].arguments[a].kind, d.operators[i].arguments[a].kind);
        EXPECT_EQ(back.operators[i].arguments[a].number, d.operators[i].arguments[a].number);
        EXPECT_EQ(back.operators[i].arguments[a].text, d.operators[i].arguments[a].text);
      }
    }
    ASSERT_EQ(back.computed.size(), d.computed.size());
    for (std::size_t i = 0; i < d.computed.size(); ++i) {
      EXPECT_EQ(back.computed[i].name, d.computed[i].name);
      EXPECT_EQ(back.computed[i].level, d.computed[i].level);
      EXPECT_EQ(back.computed[i].expression, d.computed[i].expression);
      EXPECT_EQ(back.computed[i].label, d.computed[i].label);
    }
  }
}

TEST(graph_definitions, damaged_items_are_refused) {
  // The last field of op is its argument count, here 1, which the single arg line after it
  // satisfies.
  const std::string good = "graph\t1\nname\tG\ntop\t0\nvar\t2\tY\nop\t5\t0\tObs\tObservation\t1\narg\t2\t\t0\tY\n";
  graph_template_definition d;
  ASSERT_TRUE(decode(good, d));
  // Each text breaks one rule of the form. The last one loses its final three characters, a tab, Y
  // and the newline, so the arg record stops after its 0 and is one field short.
  const struct {
    const char* why;
    std::string text;
  } damaged[] = {
      {"empty", ""},
      {"no header", "name\tG\n"},
      {"another version", "graph\t2\n"},
      {"unknown record", "graph\t1\nshape\tround\n"},
      {"a level that is no number", "graph\t1\ntop\tx\n"},
      {"a level out of range", "graph\t1\ntop\t99999999999\n"},
      {"too few fields", "graph\t1\nvar\t2\n"},
      {"too many fields", "graph\t1\nvar\t2\tY\tZ\n"},
      {"an argument without its operator", "graph\t1\narg\t2\t\t0\tY\n"},
      {"an operator short of its arguments", "graph\t1\nop\t5\t0\tObs\tObs\t2\narg\t2\t\t0\tY\n"},
      {"a negative argument count", "graph\t1\nop\t5\t0\tObs\tObs\t-1\n"},
      {"an argument number that is no number", "graph\t1\nop\t5\t0\tObs\tObs\t1\narg\t1\tMax\t4x\t\n"},
      {"operator code 0", "graph\t1\nop\t0\t0\tObs\tObs\t0\n"},
      {"a computed variable without a name", "graph\t1\ncomputed\t0\t\t\tX + 1\n"},
      {"cut inside a record", good.substr(0, good.size() - 3)},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.why);
    // Decoding goes into a copy of the good definition, so a decoder that filled in its target
    // before finding the damage would change the name or the operator count checked below. Several
    // cases fail only after valid records have been read.
    graph_template_definition kept = d;
    EXPECT_FALSE(decode(c.text, kept));
    EXPECT_EQ(kept.name, "G");
    EXPECT_EQ(kept.operators.size(), 1u);
  }
  // A null address with a nonzero size has to be refused, not read.
  EXPECT_FALSE(platform::decode_graph_definition(nullptr, 4, d));
}

TEST(graph_definitions, texts_that_would_break_records_are_not_written) {
  for (const char* bad : {"A\tB", "A\nB", "A\rB"}) {
    graph_template_definition d;
    d.name = "G";
    // The other texts are harmless, so a refusal can only come from bad. Written as it is, a tab
    // would start another field and a newline another record.
    d.computed = {{"C", 0, bad, ""}};
    std::string text;
    EXPECT_FALSE(platform::encode_graph_definition(d, text)) << bad;
  }
}

}  // namespace
