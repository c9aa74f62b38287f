p = Project.ref()
result = where(not_(Employee.works_on(p))).select(p.name).to_dict()
