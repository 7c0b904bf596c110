#pragma once
// The pipeline's database tests run on a fresh database with the base schema.
#include "support/db/schema_db.h"

namespace zb::pipeline::testing {

using zb::test::schemaStatements;
class PipelineDbTest : public zb::test::SchemaDbTest {};

}  // namespace zb::pipeline::testing
