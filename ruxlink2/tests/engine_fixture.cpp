// Engine test fixtures come with the engine tests.
