result = where(Project.status == "active").select(sum(Project.budget).alias("total_budget")).to_dict()
