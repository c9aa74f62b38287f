"""The query compiler: driver, plan cache, catalog synchronisation and passes.

So far it holds what a model needs when it is constructed: the plan cache
(`plan_cache`), the catalog epoch (`catalog_sync`) and the join-optimiser switch
(`drev_join_optimizer`). The driver and its passes arrive with the compiler.
"""
