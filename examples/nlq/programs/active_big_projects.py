result = where(Project.status == "active", Project.budget > 300000).select(Project.name, Project.budget).to_dict()
